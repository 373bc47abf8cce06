/* A library with a call to a function that no loaded library defines, made
   only when that call runs: lazy binding loads it, binding every name at
   load refuses it. */
void loader_test_defined_nowhere(void);

int loader_test_answer(void) { return 42; }

void loader_test_call_nowhere(void) { loader_test_defined_nowhere(); }
