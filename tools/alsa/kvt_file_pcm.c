/*
 * The test bed's sound device: an ALSA I/O plugin that appends every played frame to a file and
 * serves capture from a file, both paced like a real device (optionally faster).
 *
 *   pcm_type.kvtfile { lib "/path/libasound_module_pcm_kvtfile.so" }
 *   pcm.!default { type kvtfile  playback "/path/play.raw"  capture "/path/capture.raw"  speed 1 }
 *
 * Playback consumes frames no faster than the clock allows and never more than were written, so
 * a player that runs dry simply waits. Capture produces frames by the clock, never more than the
 * buffer holds, and reads them from the file in order at each transfer; past the end of the file
 * (or without one) it serves silence. The capture file is read from its start at every open.
 * While a file named like the play file plus ".hold" exists, playback is held: no frame is
 * played and no time is earned, so a test can have a player queue all it will play before the
 * device takes any, whatever the load of the machine.
 */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

typedef struct {
  snd_pcm_ioplug_t io;
  int fd;             /* play file (append) or capture file (read); -1 for none */
  double speed;       /* 1.0 is real time */
  int running;
  struct timespec last;
  double carry;       /* fraction of a frame the clock has earned but not yet given */
  snd_pcm_uframes_t hw_total;   /* frames played or produced since prepare */
  snd_pcm_uframes_t app_total;  /* frames written or read by the application since prepare */
  snd_pcm_uframes_t boundary;
  char *hold;         /* playback: the hold file's name */
} kvt_pcm_t;

static double seconds_since(struct timespec *last) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  double elapsed = (now.tv_sec - last->tv_sec) + (now.tv_nsec - last->tv_nsec) / 1e9;
  *last = now;
  return elapsed;
}

/* Moves the device position on by the time that passed, within what the buffer allows. */
static void advance(kvt_pcm_t *pcm) {
  if (!pcm->running) return;
  double seconds = seconds_since(&pcm->last);
  struct stat held;
  if (pcm->hold && stat(pcm->hold, &held) == 0) {
    pcm->carry = 0;
    return;
  }
  double frames = seconds * pcm->io.rate * pcm->speed + pcm->carry;
  snd_pcm_uframes_t whole = (snd_pcm_uframes_t)frames;
  pcm->carry = frames - (double)whole;
  snd_pcm_uframes_t room;
  if (pcm->io.stream == SND_PCM_STREAM_PLAYBACK)
    room = pcm->app_total - pcm->hw_total;
  else
    room = pcm->io.buffer_size - (pcm->hw_total - pcm->app_total);
  if (whole >= room) {
    whole = room;
    pcm->carry = 0;
  }
  pcm->hw_total += whole;
}

static int kvt_start(snd_pcm_ioplug_t *io) {
  kvt_pcm_t *pcm = io->private_data;
  clock_gettime(CLOCK_MONOTONIC, &pcm->last);
  pcm->carry = 0;
  pcm->running = 1;
  return 0;
}

static int kvt_stop(snd_pcm_ioplug_t *io) {
  kvt_pcm_t *pcm = io->private_data;
  advance(pcm);
  pcm->running = 0;
  return 0;
}

static snd_pcm_sframes_t kvt_pointer(snd_pcm_ioplug_t *io) {
  kvt_pcm_t *pcm = io->private_data;
  advance(pcm);
  return (snd_pcm_sframes_t)(pcm->hw_total % pcm->boundary);
}

static void *frame_address(const snd_pcm_channel_area_t *area, snd_pcm_uframes_t offset) {
  return (char *)area->addr + (area->first + area->step * offset) / 8;
}

static snd_pcm_sframes_t kvt_transfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas,
                                      snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
  kvt_pcm_t *pcm = io->private_data;
  size_t frame_bytes = snd_pcm_frames_to_bytes(io->pcm, 1);
  char *data = frame_address(areas, offset);
  size_t bytes = size * frame_bytes;
  if (io->stream == SND_PCM_STREAM_PLAYBACK) {
    for (size_t done = 0; pcm->fd >= 0 && done < bytes;) {
      ssize_t n = write(pcm->fd, data + done, bytes - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -EIO;
      done += (size_t)n;
    }
  } else {
    size_t done = 0;
    while (pcm->fd >= 0 && done < bytes) {
      ssize_t n = read(pcm->fd, data + done, bytes - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += (size_t)n;
    }
    memset(data + done, 0, bytes - done);
  }
  pcm->app_total += size;
  return (snd_pcm_sframes_t)size;
}

static int kvt_prepare(snd_pcm_ioplug_t *io) {
  kvt_pcm_t *pcm = io->private_data;
  snd_pcm_sw_params_t *sw;
  snd_pcm_sw_params_alloca(&sw);
  if (snd_pcm_sw_params_current(io->pcm, sw) < 0 ||
      snd_pcm_sw_params_get_boundary(sw, &pcm->boundary) < 0 || pcm->boundary == 0)
    pcm->boundary = io->buffer_size;
  pcm->running = 0;
  pcm->hw_total = 0;
  pcm->app_total = 0;
  pcm->carry = 0;
  return 0;
}

/* Ready when the application can move a period; the event descriptor itself is always set. */
static int kvt_poll_revents(snd_pcm_ioplug_t *io, struct pollfd *pfd, unsigned int nfds,
                            unsigned short *revents) {
  (void)pfd;
  (void)nfds;
  snd_pcm_sframes_t avail = snd_pcm_avail_update(io->pcm);
  *revents = 0;
  if (avail < 0 || (snd_pcm_uframes_t)avail >= io->period_size)
    *revents = io->stream == SND_PCM_STREAM_PLAYBACK ? POLLOUT : POLLIN;
  return 0;
}

static int kvt_close(snd_pcm_ioplug_t *io) {
  kvt_pcm_t *pcm = io->private_data;
  if (pcm->fd >= 0) close(pcm->fd);
  if (io->poll_fd >= 0) close(io->poll_fd);
  free(pcm->hold);
  free(pcm);
  return 0;
}

static const snd_pcm_ioplug_callback_t kvt_callback = {
    .start = kvt_start,
    .stop = kvt_stop,
    .pointer = kvt_pointer,
    .transfer = kvt_transfer,
    .prepare = kvt_prepare,
    .poll_revents = kvt_poll_revents,
    .close = kvt_close,
};

static int set_constraints(snd_pcm_ioplug_t *io) {
  static const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED,
                                        SND_PCM_ACCESS_MMAP_INTERLEAVED};
  static const unsigned int formats[] = {SND_PCM_FORMAT_S16_LE};
  int err;
  if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 2, access)) < 0 ||
      (err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 2)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, 8000, 192000)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 1 << 20)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 128, 1 << 22)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024)) < 0)
    return err;
  return 0;
}

SND_PCM_PLUGIN_DEFINE_FUNC(kvtfile) {
  const char *playback = NULL, *capture = NULL;
  double speed = 1.0;
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, conf) {
    snd_config_t *n = snd_config_iterator_entry(i);
    const char *id;
    if (snd_config_get_id(n, &id) < 0) continue;
    if (!strcmp(id, "comment") || !strcmp(id, "type") || !strcmp(id, "hint")) continue;
    if (!strcmp(id, "playback") && snd_config_get_string(n, &playback) >= 0) continue;
    if (!strcmp(id, "capture") && snd_config_get_string(n, &capture) >= 0) continue;
    if (!strcmp(id, "speed")) {
      long whole;
      if (snd_config_get_real(n, &speed) >= 0) continue;
      if (snd_config_get_integer(n, &whole) >= 0) {
        speed = (double)whole;
        continue;
      }
    }
    SNDERR("kvtfile: unknown or bad field %s", id);
    return -EINVAL;
  }
  if (speed <= 0) {
    SNDERR("kvtfile: speed must be above 0");
    return -EINVAL;
  }

  kvt_pcm_t *pcm = calloc(1, sizeof *pcm);
  if (!pcm) return -ENOMEM;
  pcm->speed = speed;
  pcm->boundary = 1;
  if (stream == SND_PCM_STREAM_PLAYBACK) {
    pcm->fd = playback ? open(playback, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
    if (playback && pcm->fd < 0) {
      int err = -errno;
      SNDERR("kvtfile: cannot open %s", playback);
      free(pcm);
      return err;
    }
    if (playback) {
      pcm->hold = malloc(strlen(playback) + sizeof ".hold");
      if (pcm->hold) {
        strcpy(pcm->hold, playback);
        strcat(pcm->hold, ".hold");
      }
    }
  } else {
    pcm->fd = capture ? open(capture, O_RDONLY | O_CLOEXEC) : -1;  /* missing: silence */
  }

  pcm->io.version = SND_PCM_IOPLUG_VERSION;
  pcm->io.name = "KVT file sound device";
  pcm->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA | SND_PCM_IOPLUG_FLAG_MONOTONIC;
  pcm->io.callback = &kvt_callback;
  pcm->io.private_data = pcm;
  pcm->io.poll_fd = eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);
  pcm->io.poll_events = stream == SND_PCM_STREAM_PLAYBACK ? POLLOUT : POLLIN;
  pcm->io.mmap_rw = 0;

  int err = snd_pcm_ioplug_create(&pcm->io, name, stream, mode);
  if (err < 0) {
    if (pcm->fd >= 0) close(pcm->fd);
    if (pcm->io.poll_fd >= 0) close(pcm->io.poll_fd);
    free(pcm->hold);
    free(pcm);
    return err;
  }
  if ((err = set_constraints(&pcm->io)) < 0) {
    snd_pcm_ioplug_delete(&pcm->io);
    return err;
  }
  *pcmp = pcm->io.pcm;
  return 0;
}

SND_PCM_PLUGIN_SYMBOL(kvtfile);
