/* A host that loads the library at run time, uses it, cleans up and unloads it, then goes on.
 * Threads the library leaves behind must not run in unmapped code: setgid() makes the C library
 * signal every thread of the process, so a thread left in an unloaded library dies at once.
 * Usage: api_unload_host LIBRARY_PATH. Works in a temporary directory and removes it again. */
#define _XOPEN_SOURCE 700

#include <dlfcn.h>
#include <ftw.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

typedef int32_t (*InitFn)(const char*);
typedef int32_t (*StartFn)(int32_t, const int32_t*);
typedef void (*VoidFn)(void);

static int removeEntry(const char* path, const struct stat* info, int flag, struct FTW* walk)
{
    (void)info;
    (void)flag;
    (void)walk;
    return remove(path);
}

static void pauseMs(long ms)
{
    struct timespec pause;
    pause.tv_sec = ms / 1000;
    pause.tv_nsec = (ms % 1000) * 1000000L;
    nanosleep(&pause, NULL);
}

/* Returns 0 when the library came up, served the calls and unloaded. */
static int useAndUnload(const char* libraryPath, const char* dir)
{
    char ini[4200];
    FILE* file;
    void* library;
    InitFn init;
    StartFn start;
    VoidFn stop;
    VoidFn cleanup;
    const int32_t versions[] = { 1 };

    snprintf(ini, sizeof ini, "%s/host.ini", dir);
    file = fopen(ini, "w");
    if (!file)
        return 1;
    fprintf(file, "[network]\nhost=127.0.0.1\nport=0\n\n[log]\nlog_dir=%s/logs\n", dir);
    if (fclose(file) != 0)
        return 1;

    library = dlopen(libraryPath, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        fprintf(stderr, "unload_host: %s\n", dlerror());
        return 1;
    }
    /* Through a union: ISO C has no conversion from an object pointer to a function pointer. */
    {
        union
        {
            void* object;
            InitFn init;
            StartFn start;
            VoidFn call;
        } symbol;
        symbol.object = dlsym(library, "hvs_init");
        init = symbol.init;
        symbol.object = dlsym(library, "hvs_start");
        start = symbol.start;
        symbol.object = dlsym(library, "hvs_stop");
        stop = symbol.call;
        symbol.object = dlsym(library, "hvs_cleanup");
        cleanup = symbol.call;
    }
    if (!init || !start || !stop || !cleanup) {
        fprintf(stderr, "unload_host: the interface is incomplete\n");
        return 1;
    }
    if (init(ini) != 0 || start(1, versions) != 0) {
        fprintf(stderr, "unload_host: the library did not start\n");
        return 1;
    }
    stop();
    cleanup();
    if (dlclose(library) != 0) {
        fprintf(stderr, "unload_host: %s\n", dlerror());
        return 1;
    }
    return 0;
}

int main(int argc, char** argv)
{
    const char* temp = getenv("TMPDIR");
    char dir[4096];
    int result;
    int round;

    if (argc != 2) {
        fprintf(stderr, "usage: %s LIBRARY_PATH\n", argv[0]);
        return 2;
    }
    snprintf(dir, sizeof dir, "%s/unload_host.XXXXXX", temp && *temp ? temp : P_tmpdir);
    if (!mkdtemp(dir))
        return 1;
    result = useAndUnload(argv[1], dir);
    for (round = 0; result == 0 && round < 5; ++round) {
        if (setgid(getgid()) != 0) {
            perror("unload_host: setgid");
            result = 1;
        }
        pauseMs(20);
    }
    nftw(dir, removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    if (result == 0)
        printf("unload_host: the host lives on after unloading the library\n");
    return result;
}
