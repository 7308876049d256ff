/* The library's code comes whole from the static core; this unit proves the public header
 * is plain C. */
#include "media/video/PNVideo.h"
