/*
 * Holds the current SDL and mixer tables as two atomic pointers, which start at the real library
 * functions and can be swapped independently.
 */
#include "media/audio/PNAudioSystem.h"

#include <atomic>

namespace pnaudio {

namespace {

// Filled by position, so the order must match the members of CSDLFunctions.
const CSDLFunctions s_RealSDL = {
	SDL_setenv,
	SDL_InitSubSystem,
	SDL_QuitSubSystem,
	SDL_AddEventWatch,
	SDL_DelEventWatch,
	SDL_AudioInit,
	SDL_AudioQuit,
	SDL_GetNumAudioDevices,
	SDL_GetAudioDeviceName,
	SDL_OpenAudioDevice,
	SDL_PauseAudioDevice,
	SDL_CloseAudioDevice,
	SDL_QueueAudio,
	SDL_GetQueuedAudioSize,
	SDL_GetError,
};

const CMixerFunctions s_RealMixer = {
	snd_mixer_open,
	snd_mixer_attach,
	snd_mixer_selem_register,
	snd_mixer_load,
	snd_mixer_first_elem,
	snd_mixer_elem_next,
	snd_mixer_selem_has_playback_volume,
	snd_mixer_selem_set_playback_volume_range,
	snd_mixer_selem_set_playback_volume_all,
	snd_mixer_close,
	snd_strerror,
};

std::atomic<const CSDLFunctions *> s_pSDL{ &s_RealSDL };
std::atomic<const CMixerFunctions *> s_pMixer{ &s_RealMixer };

} // namespace

// Loads the pointer at each call, so a swap takes effect at the next call. The acquire pairs with
// the setter's release: a thread that sees a new table also sees its contents.
const CSDLFunctions &SDL()
{
	return *s_pSDL.load(std::memory_order_acquire);
}

const CMixerFunctions &Mixer()
{
	return *s_pMixer.load(std::memory_order_acquire);
}

void SetSDLFunctions(const CSDLFunctions *pFunctions)
{
	s_pSDL.store(pFunctions ? pFunctions : &s_RealSDL, std::memory_order_release);
}

void SetMixerFunctions(const CMixerFunctions *pFunctions)
{
	s_pMixer.store(pFunctions ? pFunctions : &s_RealMixer, std::memory_order_release);
}

} // namespace pnaudio
