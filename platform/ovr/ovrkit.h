#pragma once
// Software stand-in of the latency-tester kit: the few kit calls the display latency test
// makes, over a simulated USB latency tester whose messages a test (or the control FIFO)
// plays through ovr_control.h. Exported from libOVRKit.
//
// Threads: the kit runs one device thread per device manager; it calls the tester's
// message handler there, holding the handler lock that SetMessageHandler also takes, so
// once SetMessageHandler(nullptr) has returned no handler call is running or will run.
// Everything else runs on the caller's thread.
//
// Ownership: DeviceManager::Create and CreateDevice hand out one reference each; Ptr<T>
// adopts a raw pointer on assignment and releases it on Clear or destruction.
#include <stdint.h>

#include <atomic>

#define OVR_KIT_EXPORT __attribute__((visibility("default")))

namespace OVR {

struct Color
{
	uint8_t R = 0, G = 0, B = 0, A = 0;
	Color() = default;
	Color(uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) : R(r), G(g), B(b), A(a) {}
	bool operator==(const Color &o) const { return R == o.R && G == o.G && B == o.B && A == o.A; }
};

enum MessageType
{
	Message_None = 0,
	Message_LatencyTestColorDetected = 1025, // carries the elapsed value
	Message_LatencyTestStarted = 1026,
	Message_LatencyTestButton = 1027,
};

class DeviceBase;

class OVR_KIT_EXPORT Message
{
public:
	explicit Message(MessageType eType, DeviceBase *pDev = nullptr) : Type(eType), pDevice(pDev) {}
	virtual ~Message();
	MessageType Type;
	DeviceBase *pDevice;
};

class OVR_KIT_EXPORT MessageLatencyTestColorDetected : public Message
{
public:
	explicit MessageLatencyTestColorDetected(DeviceBase *pDev = nullptr)
	    : Message(Message_LatencyTestColorDetected, pDev), Elapsed(0)
	{
	}
	uint16_t Elapsed; // milliseconds from the test start to the detection
	Color DetectedValue;
	Color TargetValue;
};

class OVR_KIT_EXPORT MessageLatencyTestStarted : public Message
{
public:
	explicit MessageLatencyTestStarted(DeviceBase *pDev = nullptr) : Message(Message_LatencyTestStarted, pDev) {}
	Color TargetValue;
};

class OVR_KIT_EXPORT MessageHandler
{
public:
	virtual ~MessageHandler();
	virtual void OnMessage(const Message &msg);
	virtual bool SupportsMessageType(MessageType eType) const;
};

class OVR_KIT_EXPORT Log
{
public:
	// The kit's default log, with the mask of message kinds it writes.
	static Log *ConfigureDefaultLog(unsigned uLoggingMask);
	unsigned GetLoggingMask() const { return m_uMask; }

private:
	unsigned m_uMask = 0;
};

class OVR_KIT_EXPORT Allocator
{
public:
	static Allocator *GetDefault();
};

// Brackets all use of the kit: constructing it starts the kit, destroying it stops it.
class OVR_KIT_EXPORT System
{
public:
	explicit System(Log *pLog = nullptr, Allocator *pAllocator = nullptr);
	~System();
	System(const System &) = delete;
	System &operator=(const System &) = delete;
	static bool IsInitialized();
};

class OVR_KIT_EXPORT Timer
{
public:
	// Milliseconds of the monotonic clock, wrapping at 2^32 (or the control's test ticks).
	static uint32_t GetTicksMs();
};

class OVR_KIT_EXPORT RefCounted
{
public:
	void AddRef();
	void Release();

protected:
	RefCounted() = default;
	virtual ~RefCounted();
	RefCounted(const RefCounted &) = delete;
	RefCounted &operator=(const RefCounted &) = delete;

private:
	std::atomic<int> m_nRefs{1};
};

template <class T> class Ptr
{
public:
	Ptr() = default;
	~Ptr() { Clear(); }
	Ptr(const Ptr &) = delete;
	Ptr &operator=(const Ptr &) = delete;
	// Adopts the reference the pointer carries.
	Ptr &operator=(T *p)
	{
		if (m_p && m_p != p)
			m_p->Release();
		m_p = p;
		return *this;
	}
	void Clear()
	{
		if (m_p)
			m_p->Release();
		m_p = nullptr;
	}
	T *GetPtr() const { return m_p; }
	T *operator->() const { return m_p; }
	explicit operator bool() const { return m_p != nullptr; }

private:
	T *m_p = nullptr;
};

class OVR_KIT_EXPORT DeviceBase : public RefCounted
{
public:
	// Null detaches; waits for a handler call under way.
	void SetMessageHandler(MessageHandler *pHandler);
	MessageHandler *GetMessageHandler() const;

protected:
	DeviceBase() = default;
	~DeviceBase() override;

private:
	MessageHandler *m_pHandler = nullptr; // under the kit's handler lock
};

struct LatencyTestConfiguration
{
	LatencyTestConfiguration(const Color &threshold, bool bSendSamples = false)
	    : Threshold(threshold), SendSamples(bSendSamples)
	{
	}
	Color Threshold; // colours at or above it count as detected
	bool SendSamples;
};

struct LatencyTestDisplay
{
	LatencyTestDisplay(uint8_t mode, uint32_t value) : Mode(mode), Value(value) {}
	uint8_t Mode;
	uint32_t Value;
};

// The open tester. bWait asks the kit to return only once the tester has taken the
// command; each returns whether the tester took it.
class OVR_KIT_EXPORT LatencyTestDevice : public DeviceBase
{
public:
	bool SetConfiguration(const LatencyTestConfiguration &config, bool bWait = false);
	bool SetDisplay(const LatencyTestDisplay &display, bool bWait = false);
	bool SetCalibrate(const Color &color, bool bWait = false);
	bool SetStartTest(const Color &color, bool bWait = false);

private:
	friend class DeviceManager;
	LatencyTestDevice() = default;
	~LatencyTestDevice() override;
};

class OVR_KIT_EXPORT DeviceHandle
{
public:
	explicit operator bool() const { return m_bPresent; }
	void Clear() { m_bPresent = false; }

protected:
	bool m_bPresent = false;
};

class DeviceManager;

// Stands on the first matching device, or on none.
template <class D> class DeviceEnumerator : public DeviceHandle
{
public:
	// Opens the device the enumerator stands on (one reference); null when none.
	D *CreateDevice();

private:
	friend class DeviceManager;
	DeviceManager *m_pManager = nullptr;
};

class OVR_KIT_EXPORT DeviceManager : public RefCounted
{
public:
	// Null when the kit is not started.
	static DeviceManager *Create();

	// The kit knows latency testers only.
	template <class D> DeviceEnumerator<D> EnumerateDevices(bool bAvailableOnly = true)
	{
		static_assert(sizeof(D) > 0 && __is_same(D, LatencyTestDevice), "only latency testers are known");
		DeviceEnumerator<D> e;
		e.m_pManager = this;
		e.m_bPresent = BTesterAvailable(bAvailableOnly);
		return e;
	}

	bool BTesterAvailable(bool bAvailableOnly);
	LatencyTestDevice *CreateLatencyTester();

private:
	DeviceManager() = default;
	~DeviceManager() override;
};

template <class D> D *DeviceEnumerator<D>::CreateDevice()
{
	return (m_bPresent && m_pManager) ? m_pManager->CreateLatencyTester() : nullptr;
}

} // namespace OVR
