/*
 * Gives access to the SDL and mixer function tables through atomic pointers; the setters change
 * which table later calls go through.
 */
#include "media/audio/audiosystem.h"

#include <atomic>

namespace {

// The entries go by position: swapping two of the same signature would compile and call the wrong
// function.
const CAudioSDLFunctions s_RealSDL = {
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

const CAudioMixerFunctions s_RealMixer = {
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

// Both point at constants from the start, so the accessors never meet a null pointer.
std::atomic<const CAudioSDLFunctions *> s_pSDL{ &s_RealSDL };
std::atomic<const CAudioMixerFunctions *> s_pMixer{ &s_RealMixer };

} // namespace

const CAudioSDLFunctions &AudioSDL()
{
	return *s_pSDL.load(std::memory_order_acquire);
}

const CAudioMixerFunctions &AudioMixer()
{
	return *s_pMixer.load(std::memory_order_acquire);
}

// Release order publishes the table's contents together with its address, for the acquire load in
// AudioSDL.
void SetAudioSDLFunctions(const CAudioSDLFunctions *pFunctions)
{
	s_pSDL.store(pFunctions ? pFunctions : &s_RealSDL, std::memory_order_release);
}

void SetAudioMixerFunctions(const CAudioMixerFunctions *pFunctions)
{
	s_pMixer.store(pFunctions ? pFunctions : &s_RealMixer, std::memory_order_release);
}
