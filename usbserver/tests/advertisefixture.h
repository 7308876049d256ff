#pragma once
// The whole server in process with the advertisement on, and the scripted responder unless a
// test asks for the embedded one.
#include "usbserver/dnssd.h"
#include "usbserver/tests/fakeresponder.h"
#include "usbserver/tests/kmusbserverfixture.h"

namespace kmusbtest
{
const char *const kTestSerial = "001a2b3c4d5e"; // the fixture's eth0 address

class AdvertisedServerFixture : public ServerFixture
{
protected:
	void SetUp() override
	{
		FakeScript().Reset();
		DnsSd_setResponderFactoryForTest(&CFakeResponder::Make);
		DnsSd_setRetryPauseForTest(20);
	}
	void TearDown() override
	{
		StopServer();
		DnsSd_setResponderFactoryForTest(nullptr);
		DnsSd_setRetryPauseForTest(5000);
	}

	void StartServer(const std::string &settings = "") { ServerFixture::StartServer("UseAVAHI=1\n" + settings); }
	template <typename F> static auto Script(F f) { return FakeScript().Read(f); }
};
} // namespace kmusbtest
