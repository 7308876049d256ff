/* The public header compiles as C and its exports can be called from C. */
#include "media/audio/PNAudio.h"

int PNAudioTest_CallFromC(void)
{
	PNAudio_SetLogLevel(k_EPNAudioLogError);
	PNAudio_FreeContext(0);
	return PNAudio_GetQueuedAudioSamples((CPNAudioStream *)0);
}
