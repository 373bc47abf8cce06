/* A stand-in for SoundTouch's C interface that stops after its first three
   entry points, for the binding's missing-name failure. */
void* soundtouch_createInstance(void) { return 0; }
void soundtouch_destroyInstance(void* h) { (void)h; }
const char* soundtouch_getVersionString(void) { return "0.0.0"; }

/* An exported variable, for looking up data symbols. */
int binding_test_marker = 42;
