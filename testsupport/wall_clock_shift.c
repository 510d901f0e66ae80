/* Preloaded into a program under test (LD_PRELOAD; QEMU_SET_ENV=LD_PRELOAD=... under qemu-arm):
   moves its wall clock, and nothing else, by ZL_WALL_SHIFT_SECONDS (signed) once
   ZL_WALL_SHIFT_AFTER_MS milliseconds (default 0) have passed since it started. The monotonic
   clock is left alone, so a program that times its waits by it must not notice.
   Compiled with the build's 64-bit time: on armhf these definitions are the C library's 64-bit
   entry points (__clock_gettime64, ...), which is what our programs call. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

#if defined(__USE_TIME_BITS64) && __TIMESIZE == 32
#define ZL_CLOCK_GETTIME_NAME "__clock_gettime64"
#else
#define ZL_CLOCK_GETTIME_NAME "clock_gettime"
#endif

typedef int (*ClockGettime)(clockid_t, struct timespec*);

static ClockGettime realClockGettime;
static int64_t shiftSeconds;
static int64_t shiftAfterNs;
static struct timespec started;

static int64_t nanosSince(const struct timespec* start, const struct timespec* now) {
    return (int64_t)(now->tv_sec - start->tv_sec) * 1000000000 + (now->tv_nsec - start->tv_nsec);
}

__attribute__((constructor)) static void startShift(void) {
    realClockGettime = (ClockGettime)dlsym(RTLD_NEXT, ZL_CLOCK_GETTIME_NAME);
    const char* shift = getenv("ZL_WALL_SHIFT_SECONDS");
    const char* after = getenv("ZL_WALL_SHIFT_AFTER_MS");
    shiftSeconds = shift ? strtoll(shift, NULL, 10) : 0;
    shiftAfterNs = after ? strtoll(after, NULL, 10) * 1000000 : 0;
    realClockGettime(CLOCK_MONOTONIC, &started);
}

static int64_t currentShift(void) {
    struct timespec now;
    realClockGettime(CLOCK_MONOTONIC, &now);
    return nanosSince(&started, &now) >= shiftAfterNs ? shiftSeconds : 0;
}

int clock_gettime(clockid_t clock, struct timespec* out) {
    if (!realClockGettime) startShift();
    int status = realClockGettime(clock, out);
    if (status == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) {
        out->tv_sec += (time_t)currentShift();
    }
    return status;
}

int gettimeofday(struct timeval* restrict out, void* restrict zone) {
    (void)zone;
    struct timespec now;
    int status = clock_gettime(CLOCK_REALTIME, &now);
    if (status == 0) {
        out->tv_sec = now.tv_sec;
        out->tv_usec = (suseconds_t)(now.tv_nsec / 1000);
    }
    return status;
}

time_t time(time_t* out) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (out) *out = now.tv_sec;
    return now.tv_sec;
}
