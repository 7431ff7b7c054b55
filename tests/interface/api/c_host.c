/* A host written in C: the public header must compile as strict C99 and the library must work
 * through it. Works in a temporary directory below the current one and removes it again. */
#define _POSIX_C_SOURCE 200809L

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "halvo_server.h"

/* Exit status of the program. check sets it and nothing resets it, so the remaining checks still
   run after a failure. */
static int failed = 0;

static void check(int condition, const char* what)
{
    if (!condition) {
        fprintf(stderr, "c_host: failed: %s\n", what);
        failed = 1;
    }
}

static int writeIni(const char* path, const char* logDir)
{
    FILE* file = fopen(path, "w");
    if (!file)
        return -1;
    fprintf(file, "[network]\nhost=127.0.0.1\nport=0\n\n[log]\nlog_dir=%s\n", logDir);
    /* fclose writes out what is still buffered, so an error at that point gives a nonzero result
       and main stops before the library is used. */
    return fclose(file);
}

static int countLogFiles(const char* dirPath)
{
    int count = 0;
    DIR* dir = opendir(dirPath);
    struct dirent* entry;
    if (!dir)
        return 0;
    while ((entry = readdir(dir)) != NULL) {
        /* 13 is the length of "halvo_server.", so only the prefix is compared and server.ini,
           which lies in the same directory, is not counted. */
        if (strncmp(entry->d_name, "halvo_server.", 13) == 0)
            ++count;
    }
    closedir(dir);
    return count;
}

/* Goes one level deep: unlink removes plain files and rmdir needs an empty directory. That is
   enough here because the log is written directly beside server.ini. */
static void removeDirectory(const char* dirPath)
{
    char path[512];
    DIR* dir = opendir(dirPath);
    struct dirent* entry;
    if (!dir)
        return;
    while ((entry = readdir(dir)) != NULL) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            snprintf(path, sizeof path, "%s/%s", dirPath, entry->d_name);
            unlink(path);
        }
    }
    closedir(dir);
    rmdir(dirPath);
}

/* The parameter listing of the empty current message. */
static void checkListingOfNoMessage(void)
{
    /* Starts at 7 so that a size of 0 afterwards shows that the call wrote it. */
    int32_t size = 7;
    const char* name = hvs_msgin_get_param_name(0, &size);
    check(hvs_msgin_get_param_count() == 0, "hvs_msgin_get_param_count");
    check(name != NULL && name[0] == '\0' && size == 0, "hvs_msgin_get_param_name out of range");
    check(hvs_msgin_get_param_kind("p") == HVS_KIND_NONE, "hvs_msgin_get_param_kind");
}

static void runLifecycle(const char* iniPath)
{
    const int32_t versions[] = { 1, 2 };
    int32_t agreed = -1;
    int32_t size = 7;

    check(hvs_init(iniPath) == 0, "hvs_init");
    check(hvs_start(2, versions) == 0, "hvs_start");
    check(hvs_get_last_error() == 0, "hvs_get_last_error after a success");
    /* The file asks for port 0, so the number reported here is the one the system chose. */
    check(hvs_get_listen_port() > 0, "hvs_get_listen_port while listening");
    check(hvs_get_connection_state(&agreed) == 0, "hvs_get_connection_state");
    check(agreed == 0, "agreed version before any handshake");
    checkListingOfNoMessage();
    hvs_stop();
    hvs_cleanup();
    /* From here on there is no context. The name lookup now gives NULL, where it gave an empty
       string before, while a known counter still answers 0. */
    check(hvs_init(iniPath) == -1, "hvs_init after hvs_cleanup");
    check(hvs_msgin_get_param_name(0, &size) == NULL && size == 0, "hvs_msgin_get_param_name without a context");
    check(hvs_msgin_get_param_kind(NULL) == HVS_KIND_NONE, "hvs_msgin_get_param_kind without a context");
    check(hvs_get_counter(HVS_COUNTER_LINKS_STOPPED) == 0, "hvs_get_counter after hvs_cleanup");
    check(hvs_get_counter(HVS_COUNTER_COUNT) == -1, "hvs_get_counter of an unknown index");
}

int main(void)
{
    /* mkdtemp replaces the six X characters in place, so this must be a writable array and not a
       pointer to a literal. */
    char dir[] = "c_host.XXXXXX";
    char iniPath[64];

    check(hvs_get_library_version() == HVS_VERSION, "hvs_get_library_version");
    check(strcmp(halvo_get_library_version(), HVS_VERSION_STRING) == 0, "halvo_get_library_version");
    check(strcmp(hvs_get_error_code_description(0), "OK (no error)") == 0, "description of 0");

    if (!mkdtemp(dir)) {
        fprintf(stderr, "c_host: cannot create a directory\n");
        return 1;
    }
    snprintf(iniPath, sizeof iniPath, "%s/server.ini", dir);
    if (writeIni(iniPath, dir) != 0) {
        fprintf(stderr, "c_host: cannot write %s\n", iniPath);
        removeDirectory(dir);
        return 1;
    }
    runLifecycle(iniPath);
    /* Counted after hvs_cleanup and before the directory goes; the hvs_init refused after clean-up
       must not have added a second file. */
    check(countLogFiles(dir) == 1, "one log file in the log directory");
    removeDirectory(dir);
    return failed;
}
