#pragma once
// hdmicecd's one object: registers the device with the CEC service over a presentation
// engine, keeps track of whether the device is the active source, and sends One Touch Play.
// Threads: construction, Run and destruction on the main thread. The service's callbacks run
// on its threads from registration until BDP_CEC_SRV_Term; they answer at once, then log and
// queue an event under m_mutex and wake the loop through m_fdEvent. The lock is never held
// while a handler runs or while the eventfd is read or written. The signal handler only sets
// process-wide lock-free flags and writes the eventfd; the loop logs the stop.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>

#include "platform/pe/peagent.h"

enum ECECEvent : int32_t
{
	k_ECECEventSelectHDMIPort = 0,
	k_ECECEventBecameActive = 1,
	k_ECECEventBecameInactive = 2,
	k_ECECEventStandby = 3,
	k_ECECEventPlayMedia = 4,
	k_ECECEventGetStandbyStatus = 5,
};

// Writes to standard output (or the test's stream), flushed at every call.
void Log(const char *pszFormat, ...) __attribute__((format(printf, 1, 2)));
// Installed for SIGINT, SIGTERM and SIGUSR1.
void HandleSignals(int nSignal);

class CCECManager
{
public:
	CCECManager();
	~CCECManager();
	CCECManager(const CCECManager &) = delete;
	CCECManager &operator=(const CCECManager &) = delete;

	bool BInitPE();
	bool BQuitPE();
	bool BInitCEC();
	bool BQuitCEC();
	bool BSendOTP();
	void HandleAllEvents();
	void HandleCECEvents();
	void QueueCECEvent(ECECEvent eEvent);
	int Run();

	void HandleCECSelectHDMIPort();
	void HandleCECBecameActive();
	void HandleCECBecameInactive();
	void HandleCECStandby();
	void HandleCECPlayMedia();
	void HandleCECGetStandbyStatus();

	static int Wrap_CEC_SelectHDMIPortCallback(void *pContext, int nPortID);
	static int Wrap_CEC_CurrentActiveSwitchCallback(void *pContext, int *pnPortID);
	static int Wrap_CEC_StopBeingActiveSourceCallback(void *pContext);
	static int Wrap_CEC_StandbyCallback(void *pContext);
	static int Wrap_CEC_PlayMediaCallback(void *pContext);
	static int Wrap_CEC_GetStandbyStatusCallback(void *pContext, int *pnStatus);

	// Read-only views for tests.
	MV_PE_HANDLE HPE() const { return m_hPE; }
	bool BCECInitialized() const { return m_bCECInitialized; }
	bool BCECIsActiveSource() const { return m_bCECIsActiveSource; }
	int NHDMIPortID() const { return m_nHDMIPortID.load(); }
	size_t CQueuedEvents();

#ifdef PONTIS_TEST_HOOKS
	// The signal flags are process-wide and a stop is never taken back; tests start afresh.
	static void ResetSignalFlagsForTest();
	static void SetLogOutputForTest(FILE *pFile); // null: standard output
#endif

private:
	void LogActiveSource();

	MV_PE_HANDLE m_hPE;
	std::mutex m_mutex;
	std::deque<ECECEvent> m_queueEvents;
	bool m_bCECInitialized;
	std::atomic<int32_t> m_nHDMIPortID;
	bool m_bCECIsActiveSource;
	int m_fdEvent;
};
