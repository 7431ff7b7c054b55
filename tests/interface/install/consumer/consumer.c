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
    printf("consumer: library %s\n", halvo_get_library_version());
    return 0;
}
