#pragma once
// Display latency test: with a USB latency tester of the OVR kit, calibrates the tester on a
// white and a black screen and then times how long a switch to white takes to be seen. The
// owner (the player) puts the colours on the screen through IOVRLatencyTestCallbacks and
// reports with CalibrationReady once a frame in the asked-for colour was presented.
//
// Threads: the kit calls OnMessage on its device thread; OnMessage only queues the message
// under m_MessageLock. Everything else (BInitialize, OnThink, CalibrationReady, the state and
// every callback into the owner) runs on the owner's thread: OnThink drains the queue, in
// order, before the timed transitions. The callbacks are not owned.
#include <deque>
#include <mutex>

#include "foundation/basetypes.h"
#include "platform/ovr/ovrkit.h"

class IOVRLatencyTestCallbacks
{
public:
	// Show this colour on the whole screen; call CalibrationReady once a frame in it is shown.
	virtual void OVRCalibrateColor(const OVR::Color &color) = 0;
	// The tester has started timing: show this colour now.
	virtual void OVRStartLatencyTest(const OVR::Color &color) = 0;
	virtual void OVRLatencyTestResult(int nElapsed) = 0;

protected:
	~IOVRLatencyTestCallbacks() = default;
};

enum EOVRLatencyTestState
{
	k_EOVRLatencyTestIdle = 0,
	k_EOVRLatencyTestWaitingForWhite = 1,
	k_EOVRLatencyTestSettlingWhite = 2,
	k_EOVRLatencyTestCalibratingWhite = 3,
	k_EOVRLatencyTestWaitingForBlack = 4,
	k_EOVRLatencyTestSettlingBlack = 5,
	k_EOVRLatencyTestCalibratingBlack = 6,
	k_EOVRLatencyTestTesting = 7,
};

class COVRLatencyTest : public OVR::MessageHandler
{
public:
	explicit COVRLatencyTest(IOVRLatencyTestCallbacks *pCallbacks = nullptr);
	~COVRLatencyTest() override;
	COVRLatencyTest(const COVRLatencyTest &) = delete;
	COVRLatencyTest &operator=(const COVRLatencyTest &) = delete;

	// Kit device thread: queues the message for OnThink.
	void OnMessage(const OVR::Message &msg) override;

	void SetCallbacks(IOVRLatencyTestCallbacks *pCallbacks) { m_pCallbacks = pCallbacks; }
	// Opens the kit's device manager and the first tester; false when there is none.
	bool BInitialize();
	bool BHasDevice() const { return m_pDevice.GetPtr() != nullptr; }
	// Queued messages, then the timed transitions; nothing without a tester.
	void OnThink();
	bool BWaitingForCalibration() const;
	void CalibrationReady();

	void StartTest();
	void FinishTest(int nElapsed);
	void SetState(EOVRLatencyTestState eState);
	void Shutdown();

	EOVRLatencyTestState GetState() const { return m_eState; }

private:
	struct QueuedMessage_t
	{
		OVR::MessageType m_eType;
		uint16 m_unElapsed;
	};

	void HandleMessage(const QueuedMessage_t &msg);

	OVR::System m_System;
	OVR::Ptr<OVR::DeviceManager> m_pDeviceManager;
	OVR::Ptr<OVR::LatencyTestDevice> m_pDevice;
	IOVRLatencyTestCallbacks *m_pCallbacks;
	EOVRLatencyTestState m_eState;
	uint32 m_unStateTime;
	OVR::Color m_TestColor;

	std::mutex m_MessageLock;
	std::deque<QueuedMessage_t> m_queueMessages; // under m_MessageLock
};
