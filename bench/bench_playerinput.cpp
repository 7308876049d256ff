// The player's input pass: one UpdateInput with an empty event queue, and with 100 queued
// events (50 mouse motions, 50 controller axis moves of one attached pad), against a
// session stand-in that only counts. SDL runs on its dummy video driver; the power-manager
// client finds a private system bus without the service.
#include "streaming/client/castviewplayer.h"
#include "streaming/common/streamclock.h"
#include "testing/fakeplayerplatform.h"
#include "testing/fakeplayersession.h"
#include "testing/privatebus.h"
#include "testing/virtualpad.h"

#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace
{
struct CQuietLog
{
	CQuietLog() { SDL_LogSetOutputFunction([](void *, int, SDL_LogPriority, const char *) {}, nullptr); }
} s_QuietLog;

uint32 s_unTicks = 0;

class CBenchPlayer : public CStreamPlayer
{
public:
	explicit CBenchPlayer(IStreamPlayerSession *pSession) : CStreamPlayer(pSession) {}
	using CStreamPlayer::UpdateInput;
	CGamepadManager &Gamepads() { return m_GamepadManager; }
	SDL_Window *Window() const { return m_pWindow; }
};

// A started player on a streaming stand-in session, with one virtual pad attached.
class CInputBench
{
public:
	CInputBench() : m_clock(0x10000)
	{
		setenv("SDL_VIDEODRIVER", "dummy", 1);
		setenv("SDL_AUDIODRIVER", "dummy", 1);
		setenv("SDL_JOYSTICK_DISABLE_UDEV", "1", 1);
		SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI, "0");
		char szRoot[] = "/tmp/benchplayerinputXXXXXX";
		if (mkdtemp(szRoot))
		{
			m_sRoot = szRoot;
			setenv("PONTIS_ROOT", szRoot, 1);
			// An empty USB bus and a settings folder for the USB sharing manager.
			std::filesystem::create_directories(m_sRoot + "/sys/bus/usb/devices");
			std::filesystem::create_directories(m_sRoot + "/mnt/config/system");
		}
		// A private system bus, as the device has one: without any, the power-manager
		// client would try to connect on every pass.
		m_bus.BStart();
		m_session.SetRecording(false);
		m_session.m_bStreaming = true;
		m_pPlayer = new CBenchPlayer(&m_session);
		m_pPlayer->SetPlatform(&m_platform);
		m_bReady = m_pPlayer->Init();
		if (!m_bReady)
			return;
		// SDL ticks stand still for the pad: attached at 1000, its quiet period long over.
		s_unTicks = 1000;
		m_pPlayer->Gamepads().SetTickSource([]() -> uint32 { return s_unTicks; });
		m_pPad = new CVirtualPad(0x1234, 0x5678, true, "Bench Pad");
		m_nPad = m_pPad->m_nInstance;
		Pass(); // attaches the pad and drains the start's window events
		s_unTicks = 100000;
		m_bReady = m_nPad >= 0 && m_pPlayer->Gamepads().HasGamepad(m_nPad);
	}
	~CInputBench()
	{
		delete m_pPlayer;
		delete m_pPad;
		SDL_Quit();
		if (!m_sRoot.empty())
		{
			std::error_code ec;
			std::filesystem::remove_all(m_sRoot, ec);
		}
	}

	void Pass()
	{
		m_clock.AdvanceMS(4);
		m_pPlayer->UpdateInput();
	}

	void QueueEvents(int nCount)
	{
		SDL_Event motion;
		SDL_zero(motion);
		motion.type = SDL_MOUSEMOTION;
		motion.motion.windowID = SDL_GetWindowID(m_pPlayer->Window());
		SDL_Event axis;
		SDL_zero(axis);
		axis.type = SDL_CONTROLLERAXISMOTION;
		axis.caxis.which = m_nPad;
		for (int i = 0; i < nCount / 2; ++i)
		{
			motion.motion.x = 100 + i;
			motion.motion.y = 200 + i;
			motion.motion.xrel = 1;
			motion.motion.yrel = 1;
			SDL_PushEvent(&motion);
			axis.caxis.axis = uint8(i % SDL_CONTROLLER_AXIS_MAX);
			axis.caxis.value = int16(i * 300);
			SDL_PushEvent(&axis);
		}
	}

	bool m_bReady = false;
	CRecordingPlayerSession m_session;

private:
	CPrivateSystemBus m_bus;
	CScopedFakeStreamTimestamp m_clock;
	CFakePlayerPlatform m_platform;
	CBenchPlayer *m_pPlayer = nullptr;
	CVirtualPad *m_pPad = nullptr;
	SDL_JoystickID m_nPad = -1;
	std::string m_sRoot;
};

void BM_UpdateInputIdle(benchmark::State &state)
{
	CInputBench bench;
	if (!bench.m_bReady)
	{
		state.SkipWithError("player did not start");
		return;
	}
	for (auto _ : state)
		bench.Pass();
}
BENCHMARK(BM_UpdateInputIdle)->Unit(benchmark::kMicrosecond);

void BM_UpdateInput100Events(benchmark::State &state)
{
	CInputBench bench;
	if (!bench.m_bReady)
	{
		state.SkipWithError("player did not start");
		return;
	}
	const int nStart = bench.m_session.TotalCalls();
	for (auto _ : state)
	{
		state.PauseTiming();
		bench.QueueEvents(100);
		state.ResumeTiming();
		bench.Pass();
	}
	// Per pass: one coalesced motion and one event per moved axis.
	state.counters["sends_per_pass"] =
		benchmark::Counter(double(bench.m_session.TotalCalls() - nStart), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_UpdateInput100Events)->Unit(benchmark::kMicrosecond);
} // namespace
