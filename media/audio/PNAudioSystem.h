/*
 * Declares one table of function pointers per library and the accessors that return the table in
 * force. Library code calls through SDL() and Mixer() rather than directly, so replacing a table
 * redirects its later calls.
 */
#pragma once
// The SDL audio and ALSA mixer calls the library makes, through tables that tests replace.
#include <SDL.h>
#include <alsa/asoundlib.h>

namespace pnaudio {

// Signatures match SDL's own functions, so their addresses can be stored without wrappers. New
// members must be added at the same position in each positional initialiser.
struct CSDLFunctions
{
	int (*m_pfnSetEnv)(const char *pszName, const char *pszValue, int bOverwrite);
	int (*m_pfnInitSubSystem)(Uint32 unFlags);
	void (*m_pfnQuitSubSystem)(Uint32 unFlags);
	void (*m_pfnAddEventWatch)(SDL_EventFilter pfnFilter, void *pUser);
	void (*m_pfnDelEventWatch)(SDL_EventFilter pfnFilter, void *pUser);
	int (*m_pfnAudioInit)(const char *pszDriver);
	void (*m_pfnAudioQuit)(void);
	int (*m_pfnGetNumAudioDevices)(int bCapture);
	const char *(*m_pfnGetAudioDeviceName)(int nIndex, int bCapture);
	// Returns 0 on failure, which is never a valid device id. A null name asks for the default
	// device.
	SDL_AudioDeviceID (*m_pfnOpenAudioDevice)(const char *pszName, int bCapture, const SDL_AudioSpec *pWanted,
	                                          SDL_AudioSpec *pObtained, int nAllowedChanges);
	void (*m_pfnPauseAudioDevice)(SDL_AudioDeviceID dev, int bPause);
	void (*m_pfnCloseAudioDevice)(SDL_AudioDeviceID dev);
	int (*m_pfnQueueAudio)(SDL_AudioDeviceID dev, const void *pData, Uint32 unBytes);
	// The result is in bytes, not in samples.
	Uint32 (*m_pfnGetQueuedAudioSize)(SDL_AudioDeviceID dev);
	const char *(*m_pfnGetError)(void);
};

// The int calls follow ALSA's convention: a negative value is an error code, which m_pfnStrError
// turns into text.
struct CMixerFunctions
{
	int (*m_pfnOpen)(snd_mixer_t **ppMixer, int nMode);
	int (*m_pfnAttach)(snd_mixer_t *pMixer, const char *pszName);
	int (*m_pfnSelemRegister)(snd_mixer_t *pMixer, struct snd_mixer_selem_regopt *pOptions,
	                          snd_mixer_class_t **ppClass);
	int (*m_pfnLoad)(snd_mixer_t *pMixer);
	snd_mixer_elem_t *(*m_pfnFirstElem)(snd_mixer_t *pMixer);
	// Returns null after the last element, which ends a walk begun with m_pfnFirstElem.
	snd_mixer_elem_t *(*m_pfnElemNext)(snd_mixer_elem_t *pElem);
	int (*m_pfnSelemHasPlaybackVolume)(snd_mixer_elem_t *pElem);
	int (*m_pfnSelemSetPlaybackVolumeRange)(snd_mixer_elem_t *pElem, long lMin, long lMax);
	int (*m_pfnSelemSetPlaybackVolumeAll)(snd_mixer_elem_t *pElem, long lValue);
	int (*m_pfnClose)(snd_mixer_t *pMixer);
	const char *(*m_pfnStrError)(int nError);
};

// Fetch the reference anew for each use; one that is kept misses a later swap.
const CSDLFunctions &SDL();
const CMixerFunctions &Mixer();
// Tests put fakes in place; null puts the real functions back. The table must outlive its use.
void SetSDLFunctions(const CSDLFunctions *pFunctions);
void SetMixerFunctions(const CMixerFunctions *pFunctions);

} // namespace pnaudio
