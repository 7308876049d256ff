/* Test library exporting every name of the SDL function table. The haptic functions record
 * what they are asked, so that rumble can be checked without a force-feedback device; the
 * rest are never called. */
#include <SDL2/SDL_haptic.h>
#include <string.h>

static unsigned int s_unEffects;
static int s_nNewEffectResult;
static SDL_HapticEffect s_effect;
static int s_nUpdates, s_nRuns, s_nStops, s_nCloses;
static int s_nHaptic;

/* Control and inspection for the test. */
void StubHaptic_Set(unsigned int unEffects, int nNewEffectResult);
void StubHaptic_Set(unsigned int unEffects, int nNewEffectResult)
{
	s_unEffects = unEffects;
	s_nNewEffectResult = nNewEffectResult;
	s_nUpdates = s_nRuns = s_nStops = s_nCloses = 0;
	memset(&s_effect, 0, sizeof(s_effect));
}
const SDL_HapticEffect *StubHaptic_Effect(int *pnUpdates, int *pnRuns, int *pnStops, int *pnCloses);
const SDL_HapticEffect *StubHaptic_Effect(int *pnUpdates, int *pnRuns, int *pnStops, int *pnCloses)
{
	*pnUpdates = s_nUpdates;
	*pnRuns = s_nRuns;
	*pnStops = s_nStops;
	*pnCloses = s_nCloses;
	return &s_effect;
}

SDL_Haptic *SDL_HapticOpenFromJoystick(SDL_Joystick *joystick)
{
	return joystick ? (SDL_Haptic *)&s_nHaptic : NULL;
}
unsigned int SDL_HapticQuery(SDL_Haptic *haptic)
{
	(void)haptic;
	return s_unEffects;
}
int SDL_HapticNewEffect(SDL_Haptic *haptic, SDL_HapticEffect *effect)
{
	(void)haptic;
	s_effect = *effect;
	return s_nNewEffectResult;
}
int SDL_HapticUpdateEffect(SDL_Haptic *haptic, int effect, SDL_HapticEffect *data)
{
	(void)haptic;
	(void)effect;
	s_effect = *data;
	s_nUpdates++;
	return 0;
}
int SDL_HapticRunEffect(SDL_Haptic *haptic, int effect, Uint32 iterations)
{
	(void)haptic;
	(void)effect;
	(void)iterations;
	s_nRuns++;
	return 0;
}
int SDL_HapticStopEffect(SDL_Haptic *haptic, int effect)
{
	(void)haptic;
	(void)effect;
	s_nStops++;
	return 0;
}
void SDL_HapticClose(SDL_Haptic *haptic)
{
	(void)haptic;
	s_nCloses++;
}
