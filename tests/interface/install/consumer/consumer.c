/* A host built against an installed tree: the header and the library must be found by the
 * package files alone. */
#include <halvo_server.h>
#include <stdio.h>
#include <string.h>

int main(void)
{
    if (hvs_get_library_version() != HVS_VERSION || strcmp(halvo_get_library_version(), HVS_VERSION_STRING) != 0) {
        fprintf(stderr, "consumer: header and library disagree on the version\n");
        return 1;
    }
#if !defined(HVS_HAS_EXTENSIONS)
    fprintf(stderr, "consumer: the installed header lacks the extensions\n");
    return 1;
#else
    /* Linked, not called: calling them would create a library context here. */
    int32_t (*const count)(void) = hvs_msgin_get_param_count;
    const char* (*const name)(int32_t, int32_t*) = hvs_msgin_get_param_name;
    int32_t (*const kind)(const char*) = hvs_msgin_get_param_kind;
    int32_t (*const port)(void) = hvs_get_listen_port;
    if (!count || !name || !kind || !port || hvs_get_last_error() != 0
        || strcmp(hvs_get_error_code_description(HVS_ERR_NO_SERVER), "Unknown error") == 0) {
        fprintf(stderr, "consumer: the extensions are missing from the installed library\n");
        return 1;
    }
#endif
    printf("consumer: library %s\n", halvo_get_library_version());
    return 0;
}
