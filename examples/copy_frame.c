/* Opens a .vxq or TIFF file through the flat interface, prints its attributes and copies frame 0. */
#include "api/KivFile.h"

#include <stdio.h>

/* Shows the ownership rules of the flat interface: the handle, the attribute string and the
   picture each go back to the library through their own release call. Exit code 2 means wrong
   usage, 1 a failed open or frame read. */
int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s FILE.vxq|FILE.tif\n", argv[0]);
        return 2;
    }
    KivFileHandle file = Kiv_FileOpenForReadUtf8(argv[1]);
    if (!file) {
        fprintf(stderr, "%s: cannot open: %s\n", argv[1], Kiv_GetLastError());
        return 1;
    }

    char* attributes = Kiv_FileGetAttributes(file);
    printf("%s\n", attributes ? attributes : "(no attributes)");
    Kiv_FileFreeString(attributes);

    /* Zeroed first, because Kiv_DestroyPicture below runs even when the read has failed. */
    KivPicture picture = {0, 0, 0, 0, 0, 0, NULL};
    int32_t result = Kiv_FileGetImageData(file, 0, &picture);
    if (result == KIV_OK)
        printf("frame 0: %u x %u, %u components of %u bits, %zu bytes\n", picture.width, picture.height,
               picture.components, picture.bitsPerComponent, picture.size);
    else
        fprintf(stderr, "frame 0: error %d: %s\n", (int)result, Kiv_GetLastError());
    Kiv_DestroyPicture(&picture);
    Kiv_FileClose(file);
    return result == KIV_OK ? 0 : 1;
}
