/*
 * Runs the latency test as a state machine driven by tester messages, owner reports and elapsed
 * time. A button press starts it: the owner shows white and calls CalibrationReady, the screen
 * settles for 500 ms and the tester calibrates for 200 ms, then the same happens with black. The
 * test proper then starts, and the tester's detection message delivers the result and returns the
 * machine to idle. OnThink must be called regularly, since it handles the queued messages and ends
 * the timed states.
 */
#include "streaming/client/ovrlatencytest.h"

namespace {

const OVR::Color BLACK(0, 0, 0, 255);
const OVR::Color WHITE(255, 255, 255, 255);
const OVR::Color SENSOR_DETECT_THRESHOLD(128, 255, 255, 255);

// What the tester's own display shows while it waits, and the mode that shows a result.
const uint8 k_unDisplayModeWaiting = 2;
const uint32 k_unDisplayValueWaiting = 0x40400040;
const uint8 k_unDisplayModeResult = 1;

const uint32 k_unSettleMS = 500;
const uint32 k_unCalibrateMS = 200;

// The kit's log writes only the kinds in this mask.
const unsigned k_unKitLogMask = 512;

} // namespace

// m_System is declared before the device pointers, so it is constructed before them and destroyed
// after they have released their objects.
COVRLatencyTest::COVRLatencyTest(IOVRLatencyTestCallbacks *pCallbacks)
    : m_System(OVR::Log::ConfigureDefaultLog(k_unKitLogMask), OVR::Allocator::GetDefault()),
      m_pCallbacks(pCallbacks), m_eState(k_EOVRLatencyTestIdle), m_unStateTime(0), m_TestColor(WHITE)
{
}

COVRLatencyTest::~COVRLatencyTest() { Shutdown(); }

bool COVRLatencyTest::BInitialize()
{
	m_pDeviceManager = OVR::DeviceManager::Create();
	if (!m_pDeviceManager)
		return false;

	OVR::DeviceEnumerator<OVR::LatencyTestDevice> enumerator =
	    m_pDeviceManager->EnumerateDevices<OVR::LatencyTestDevice>(true);
	if (!enumerator)
	{
		m_pDeviceManager.Clear();
		return false;
	}

	m_pDevice = enumerator.CreateDevice();
	if (!m_pDevice)
	{
		enumerator.Clear();
		m_pDeviceManager.Clear();
		return false;
	}
	m_pDevice->SetMessageHandler(this);
	m_pDevice->SetConfiguration(OVR::LatencyTestConfiguration(SENSOR_DETECT_THRESHOLD, false), true);
	m_pDevice->SetDisplay(OVR::LatencyTestDisplay(k_unDisplayModeWaiting, k_unDisplayValueWaiting), false);
	enumerator.Clear();
	SetState(k_EOVRLatencyTestIdle);
	return true;
}

// Copies out just the type and elapsed time, so the queue keeps no reference to the kit's message;
// other message types are dropped here.
void COVRLatencyTest::OnMessage(const OVR::Message &msg)
{
	QueuedMessage_t queued{msg.Type, 0};
	switch (msg.Type)
	{
	case OVR::Message_LatencyTestButton:
	case OVR::Message_LatencyTestStarted:
		break;
	case OVR::Message_LatencyTestColorDetected:
		queued.m_unElapsed = static_cast<const OVR::MessageLatencyTestColorDetected &>(msg).Elapsed;
		break;
	default:
		return;
	}
	std::lock_guard<std::mutex> lock(m_MessageLock);
	m_queueMessages.push_back(queued);
}

void COVRLatencyTest::HandleMessage(const QueuedMessage_t &msg)
{
	switch (msg.m_eType)
	{
	case OVR::Message_LatencyTestButton:
		StartTest();
		break;
	case OVR::Message_LatencyTestStarted:
		// While a restarted run is still calibrating, late messages from the previous one are
		// ignored.
		if (m_eState == k_EOVRLatencyTestTesting && m_pCallbacks)
			m_pCallbacks->OVRStartLatencyTest(m_TestColor);
		break;
	case OVR::Message_LatencyTestColorDetected:
		if (m_eState == k_EOVRLatencyTestTesting)
			FinishTest(msg.m_unElapsed);
		break;
	default:
		break;
	}
}

void COVRLatencyTest::OnThink()
{
	if (!m_pDevice)
		return;

	for (;;)
	{
		// The lock covers just the removal, so owner callbacks run without it and the device
		// thread can keep queueing.
		QueuedMessage_t msg;
		{
			std::lock_guard<std::mutex> lock(m_MessageLock);
			if (m_queueMessages.empty())
				break;
			msg = m_queueMessages.front();
			m_queueMessages.pop_front();
		}
		HandleMessage(msg);
	}

	// Unsigned difference: a wrap of the tick count does no harm.
	const uint32 unElapsed = OVR::Timer::GetTicksMs() - m_unStateTime;
	// One call makes at most one timed step, and SetState restarts the clock, so a late call does
	// not skip a state.
	switch (m_eState)
	{
	case k_EOVRLatencyTestSettlingWhite:
		if (unElapsed >= k_unSettleMS)
			SetState(k_EOVRLatencyTestCalibratingWhite);
		break;
	case k_EOVRLatencyTestCalibratingWhite:
		if (unElapsed >= k_unCalibrateMS)
			SetState(k_EOVRLatencyTestWaitingForBlack);
		break;
	case k_EOVRLatencyTestSettlingBlack:
		if (unElapsed >= k_unSettleMS)
			SetState(k_EOVRLatencyTestCalibratingBlack);
		break;
	case k_EOVRLatencyTestCalibratingBlack:
		if (unElapsed >= k_unCalibrateMS)
			SetState(k_EOVRLatencyTestTesting);
		break;
	default:
		break;
	}
}

bool COVRLatencyTest::BWaitingForCalibration() const
{
	return m_eState == k_EOVRLatencyTestWaitingForWhite || m_eState == k_EOVRLatencyTestWaitingForBlack;
}

// Does nothing outside the two waiting states, so a repeated report for the same colour has no
// effect.
void COVRLatencyTest::CalibrationReady()
{
	if (m_eState == k_EOVRLatencyTestWaitingForWhite)
		SetState(k_EOVRLatencyTestSettlingWhite);
	else if (m_eState == k_EOVRLatencyTestWaitingForBlack)
		SetState(k_EOVRLatencyTestSettlingBlack);
}

void COVRLatencyTest::StartTest()
{
	if (m_pDevice)
		m_pDevice->SetDisplay(OVR::LatencyTestDisplay(k_unDisplayModeWaiting, k_unDisplayValueWaiting), false);
	SetState(k_EOVRLatencyTestWaitingForWhite);
}

// Idle is set after the result callback, so a StartTest made inside that callback would be undone.
void COVRLatencyTest::FinishTest(int nElapsed)
{
	if (m_pCallbacks)
		m_pCallbacks->OVRLatencyTestResult(nElapsed);
	if (m_pDevice)
		m_pDevice->SetDisplay(OVR::LatencyTestDisplay(k_unDisplayModeResult, uint32(nElapsed)), false);
	SetState(k_EOVRLatencyTestIdle);
}

// Stores the state and its start time before acting on them, so an owner may call CalibrationReady
// from inside OVRCalibrateColor. The settling states need no action on entry, because OnThink ends
// them by time.
void COVRLatencyTest::SetState(EOVRLatencyTestState eState)
{
	m_eState = eState;
	m_unStateTime = OVR::Timer::GetTicksMs();
	switch (eState)
	{
	case k_EOVRLatencyTestWaitingForWhite:
		if (m_pCallbacks)
			m_pCallbacks->OVRCalibrateColor(WHITE);
		break;
	case k_EOVRLatencyTestCalibratingWhite:
		if (m_pDevice)
			m_pDevice->SetCalibrate(WHITE, false);
		break;
	case k_EOVRLatencyTestWaitingForBlack:
		if (m_pCallbacks)
			m_pCallbacks->OVRCalibrateColor(BLACK);
		break;
	case k_EOVRLatencyTestCalibratingBlack:
		if (m_pDevice)
			m_pDevice->SetCalibrate(BLACK, false);
		break;
	case k_EOVRLatencyTestTesting:
		if (m_pDevice)
			m_pDevice->SetStartTest(m_TestColor, false);
		break;
	default:
		break;
	}
}

void COVRLatencyTest::Shutdown()
{
	if (m_pDevice)
	{
		// Waits for a handler call under way, so nothing reaches this object afterwards.
		m_pDevice->SetMessageHandler(nullptr);
		m_pDevice.Clear();
	}
	m_pDeviceManager.Clear();
	// Locked only now because SetMessageHandler waits for a running OnMessage, which needs this
	// lock; holding it earlier could deadlock.
	std::lock_guard<std::mutex> lock(m_MessageLock);
	m_queueMessages.clear();
}
