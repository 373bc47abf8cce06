/* A capture PCM that behaves like a sound card, for the tests of wave input:
 * it records nothing and its poll descriptor stays silent until the stream is
 * started; from then on its hardware pointer moves at the rate by the wall
 * clock and the descriptor (a timer armed at start) fires once a period. What
 * it records is a sine of the configured frequency ("frequency", 1000 Hz by
 * default) at half scale on every channel, continuous across reads.
 *
 * ALSA loads it as the PCM type "mediorasine":
 *   pcm_type.mediorasine { lib "<path of this module>" }
 *   pcm.tone { type mediorasine frequency 1000 }
 */
/* A loadable module: its entry point carries a version symbol, not an entry
 * in a static table. */
#ifndef PIC
#define PIC
#endif
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <errno.h>
#include <math.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

typedef struct {
  snd_pcm_ioplug_t io;
  int timer;                 /* the poll descriptor: unarmed until start */
  double frequency;
  int running;
  struct timespec started;
  uint64_t hw;               /* frames recorded since start */
  uint64_t read;             /* frames handed to the reader since start */
  uint64_t phase;            /* sample index of the tone, never reset */
} tone_t;

static uint64_t elapsed_frames(const tone_t* t)
{
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const double seconds = (double)(now.tv_sec - t->started.tv_sec) + (now.tv_nsec - t->started.tv_nsec) / 1e9;
  return (uint64_t)(seconds * t->io.rate);
}

static void arm(tone_t* t, int on)
{
  struct itimerspec spec;
  memset(&spec, 0, sizeof spec);
  if (on) {
    const long ns = (long)(1e9 * t->io.period_size / t->io.rate);
    spec.it_interval.tv_sec = ns / 1000000000L;
    spec.it_interval.tv_nsec = ns % 1000000000L;
    spec.it_value = spec.it_interval;
  }
  timerfd_settime(t->timer, 0, &spec, NULL);
}

static int tone_start(snd_pcm_ioplug_t* io)
{
  tone_t* t = io->private_data;
  clock_gettime(CLOCK_MONOTONIC, &t->started);
  t->hw = t->read = 0;
  t->running = 1;
  arm(t, 1);
  return 0;
}

static int tone_stop(snd_pcm_ioplug_t* io)
{
  tone_t* t = io->private_data;
  t->running = 0;
  arm(t, 0);
  return 0;
}

/* Never more than a buffer less one frame ahead of the reader, so the
 * library's wrap-around arithmetic never loses a whole buffer. */
static snd_pcm_sframes_t tone_pointer(snd_pcm_ioplug_t* io)
{
  tone_t* t = io->private_data;
  if (t->running) {
    uint64_t now = elapsed_frames(t);
    const uint64_t limit = t->read + io->buffer_size - 1;
    if (now > limit) now = limit;
    if (now > t->hw) t->hw = now;
  }
  return (snd_pcm_sframes_t)(t->hw % io->buffer_size);
}

static snd_pcm_sframes_t tone_transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                       snd_pcm_uframes_t offset, snd_pcm_uframes_t size)
{
  tone_t* t = io->private_data;
  for (snd_pcm_uframes_t i = 0; i < size; ++i, ++t->phase) {
    const double v = 0.5 * sin(2 * M_PI * t->frequency * (double)t->phase / io->rate);
    for (unsigned ch = 0; ch < io->channels; ++ch) {
      char* p = (char*)areas[ch].addr + (areas[ch].first + (offset + i) * areas[ch].step) / 8;
      if (io->format == SND_PCM_FORMAT_U8) {
        *(uint8_t*)p = (uint8_t)lrint(128 + 127 * v);
      } else {
        const int16_t s = (int16_t)lrint(32767 * v);
        p[0] = (char)(s & 0xFF);
        p[1] = (char)((s >> 8) & 0xFF);
      }
    }
  }
  t->read += size;
  return (snd_pcm_sframes_t)size;
}

static int tone_prepare(snd_pcm_ioplug_t* io)
{
  tone_t* t = io->private_data;
  t->running = 0;
  t->hw = t->read = 0;
  arm(t, 0);
  return 0;
}

static int tone_poll_revents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds, unsigned short* revents)
{
  tone_t* t = io->private_data;
  uint64_t ticks = 0;
  *revents = 0;
  if (nfds && (pfd[0].revents & POLLIN) && read(t->timer, &ticks, sizeof ticks) == sizeof ticks) *revents = POLLIN;
  return 0;
}

static int tone_close(snd_pcm_ioplug_t* io)
{
  tone_t* t = io->private_data;
  close(t->timer);
  free(t);
  return 0;
}

static const snd_pcm_ioplug_callback_t tone_callbacks = {
    .start = tone_start,
    .stop = tone_stop,
    .pointer = tone_pointer,
    .transfer = tone_transfer,
    .close = tone_close,
    .prepare = tone_prepare,
    .poll_revents = tone_poll_revents,
};

static int tone_constraints(snd_pcm_ioplug_t* io)
{
  static const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
  static const unsigned int formats[] = {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_U8};
  int err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, access);
  if (err >= 0) err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 2, formats);
  if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 2);
  if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, 8000, 48000);
  if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 1 << 20);
  if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64);
  return err;
}

SND_PCM_PLUGIN_DEFINE_FUNC(mediorasine)
{
  (void)root;
  if (stream != SND_PCM_STREAM_CAPTURE) return -EINVAL;
  double frequency = 1000;
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, conf)
  {
    snd_config_t* n = snd_config_iterator_entry(i);
    const char* id;
    if (snd_config_get_id(n, &id) < 0) continue;
    if (!strcmp(id, "comment") || !strcmp(id, "type") || !strcmp(id, "hint")) continue;
    if (!strcmp(id, "frequency")) {
      long value;
      if (snd_config_get_integer(n, &value) < 0 || value <= 0) return -EINVAL;
      frequency = (double)value;
      continue;
    }
    return -EINVAL;
  }
  tone_t* t = calloc(1, sizeof *t);
  if (!t) return -ENOMEM;
  t->frequency = frequency;
  t->timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (t->timer < 0) {
    free(t);
    return -errno;
  }
  t->io.version = SND_PCM_IOPLUG_VERSION;
  t->io.name = "Mediora test tone";
  t->io.callback = &tone_callbacks;
  t->io.private_data = t;
  t->io.poll_fd = t->timer;
  t->io.poll_events = POLLIN;
  int err = snd_pcm_ioplug_create(&t->io, name, stream, mode);
  if (err < 0) {
    close(t->timer);
    free(t);
    return err;
  }
  if ((err = tone_constraints(&t->io)) < 0) {
    snd_pcm_ioplug_delete(&t->io);
    return err;
  }
  *pcmp = t->io.pcm;
  return 0;
}

SND_PCM_PLUGIN_SYMBOL(mediorasine);
