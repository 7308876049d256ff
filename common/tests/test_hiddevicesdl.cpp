#include "common/hiddevicesdl.h"
#include "common/sdlfuncs.h"

#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace
{
// A virtual joystick attached for one test and detached after it.
class CVirtualJoystick
{
public:
	// The checks here are EXPECTs because a constructor cannot use ASSERT, which returns from the
	// function. A failed attach is therefore reported and construction goes on.
	CVirtualJoystick(bool bGameController, int nAxes, int nButtons, int nHats, uint16 unVendor, uint16 unProduct,
					 const char *pszName)
	{
		SDL_VirtualJoystickDesc desc;
		// Callbacks that are not set below stay null, so SDL has nothing to call when the state
		// changes.
		SDL_zero(desc);
		desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
		desc.type = Uint16(bGameController ? SDL_JOYSTICK_TYPE_GAMECONTROLLER : SDL_JOYSTICK_TYPE_FLIGHT_STICK);
		desc.naxes = Uint16(nAxes);
		desc.nbuttons = Uint16(nButtons);
		desc.nhats = Uint16(nHats);
		desc.vendor_id = unVendor;
		desc.product_id = unProduct;
		desc.name = pszName;
		const int iIndex = SDL_JoystickAttachVirtualEx(&desc);
		EXPECT_GE(iIndex, 0) << SDL_GetError();
		// A device index moves when other joysticks come or go, so the instance id is what
		// identifies this attachment from here on.
		m_nInstance = SDL_JoystickGetDeviceInstanceID(iIndex);
		// Our own handle to set the virtual state; SDL counts the opens.
		m_pJoystick = SDL_JoystickOpen(iIndex);
		EXPECT_NE(m_pJoystick, nullptr) << SDL_GetError();
	}
	~CVirtualJoystick()
	{
		// A test that closed the handle early sets it to null, which skips a second close.
		if (m_pJoystick)
			SDL_JoystickClose(m_pJoystick);
		Detach();
	}
	// A repeated call does nothing: the id is -1 after the first one, no attached joystick has
	// that id, and Index returns -1.
	void Detach()
	{
		const int iIndex = Index();
		if (iIndex >= 0)
			SDL_JoystickDetachVirtual(iIndex);
		m_nInstance = -1;
	}
	// Searches SDL's current joysticks anew on each call and gives -1 once this one is gone.
	int Index() const
	{
		for (int i = 0; i < SDL_NumJoysticks(); ++i)
		{
			if (SDL_JoystickGetDeviceInstanceID(i) == m_nInstance)
				return i;
		}
		return -1;
	}
	std::string Path() const { return "sdl://" + std::to_string(m_nInstance); }
	// Queues the events of the changes made since the last call.
	static void Pump() { SDL_PumpEvents(); }

	SDL_JoystickID m_nInstance = -1;
	SDL_Joystick *m_pJoystick = nullptr;
};

// SDL is started once for the whole suite, while each test gets a fresh device list.
class HidDeviceSDLTest : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		// SDL reads the variables and hints while it starts, so they are set before SDL_Init.
		setenv("SDL_VIDEODRIVER", "dummy", 1);
		// Keep the machine's own controllers out of the tests.
		SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI, "0");
		setenv("SDL_JOYSTICK_DISABLE_UDEV", "1", 1);
		// Without this hint SDL can ignore joystick input while no window of the process has the
		// focus.
		SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
		ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS | SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
	}
	static void TearDownTestSuite() { SDL_Quit(); }

	// Runs after m_list is constructed; a fatal failure here skips the test body.
	void SetUp() override { ASSERT_TRUE(sdlFuncs.BLoaded()) << "the list binds the table"; }

	// Drains the queue so events do not pile up between tests.
	void TearDown() override { SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT); }

	// The result points into vec, so it holds only while vec lives unchanged. Null means no entry
	// has the path.
	const CHIDDeviceInfo *Find(const CUtlVector<CHIDDeviceInfo> &vec, const std::string &path)
	{
		for (const CHIDDeviceInfo &info : vec)
		{
			if (info.path() == path)
				return &info;
		}
		return nullptr;
	}

	// Lists without an id filter, picks the entry by path and creates the device from it. The
	// result is null if either step fails, so callers check it before use.
	std::unique_ptr<IHIDDevice> Open(const CVirtualJoystick &joy)
	{
		CUtlVector<CHIDDeviceInfo> vec;
		m_list.EnumerateDevices(0, 0, vec);
		const CHIDDeviceInfo *pInfo = Find(vec, joy.Path());
		EXPECT_NE(pInfo, nullptr);
		return std::unique_ptr<IHIDDevice>(pInfo ? m_list.CreateDevice(*pInfo) : nullptr);
	}

	// Outlives the opened devices, which are locals of the test bodies.
	CHIDDeviceListSDL m_list;
};
} // namespace

// Registration puts each function at the head of a linked list, so a walk from the head meets the
// last one first.
TEST(DynamicFunctions, ChainRunsInReverseOrderOfRegistration)
{
	std::vector<IDynamicFunction *> chain;
	for (IDynamicFunction *p = sdlFuncs.GetHead(); p; p = p->GetNextPointer())
		chain.push_back(p);
	ASSERT_EQ(chain.size(), size_t(k_cSDLFunctions));
	// With a count of 5, chain[0] would pair with table entry 4 and chain[4] with entry 0.
	for (int i = 0; i < k_cSDLFunctions; ++i)
		EXPECT_EQ(chain[size_t(i)], g_rgSDLFunctions[k_cSDLFunctions - 1 - i]) << i;
	EXPECT_EQ(chain.front(), static_cast<IDynamicFunction *>(&sdl::SDL_JoystickGetGUID));
	EXPECT_EQ(chain.back(), static_cast<IDynamicFunction *>(&sdl::SDL_AddEventWatch));
}

// Failed loads are counted like successful ones: two calls that return false need two Shutdown
// calls before the table is unbound.
TEST(DynamicFunctions, LibraryMissingARequiredFunctionFailsToLoad)
{
	// The counts below hold only if nothing else has the table bound at this point.
	ASSERT_FALSE(sdlFuncs.BLoaded());
	EXPECT_FALSE(sdlFuncs.InitFunctions(PONTIS_TEST_SDLSTUB_PATH));
	// The stub library has SDL_NumJoysticks but lacks SDL_GetError, so some pointers are bound
	// although the load as a whole failed.
	EXPECT_FALSE(sdl::SDL_GetError.BBound());
	EXPECT_TRUE(sdl::SDL_NumJoysticks.BBound());
	// Bound once: a second call must not turn the failure into success.
	EXPECT_FALSE(sdlFuncs.InitFunctions(PONTIS_TEST_SDLSTUB_PATH));
	sdlFuncs.Shutdown();
	EXPECT_TRUE(sdlFuncs.BLoaded());
	sdlFuncs.Shutdown();
	EXPECT_FALSE(sdlFuncs.BLoaded());
	EXPECT_FALSE(sdl::SDL_NumJoysticks.BBound());

	EXPECT_FALSE(sdlFuncs.InitFunctions("libpontis_no_such_library.so"));
	sdlFuncs.Shutdown();

	// The real library: counted binding.
	EXPECT_TRUE(sdlFuncs.InitFunctions(PONTIS_SDL_LIBRARY));
	EXPECT_TRUE(sdlFuncs.InitFunctions(PONTIS_SDL_LIBRARY));
	sdlFuncs.Shutdown();
	// One of the two binds is still held, so the pointer must remain bound and callable.
	EXPECT_TRUE(sdl::SDL_GetError.BBound());
	EXPECT_STRNE(sdl::SDL_GetError(), nullptr);
	sdlFuncs.Shutdown();
	EXPECT_FALSE(sdl::SDL_GetError.BBound());
}

// Works on a list of its own, which leaves sdlFuncs alone. The third constructor argument marks a
// function whose absence does not fail the load.
TEST(DynamicFunctions, OptionalFunctionsMayBeMissing)
{
	CDynamicFunctionList list;
	CDynamicFunc<int (*)()> required(list, "SDL_NumJoysticks");
	CDynamicFunc<int (*)()> optional(list, "PontisNoSuchFunction", true);
	EXPECT_TRUE(list.InitFunctions(PONTIS_SDL_LIBRARY));
	EXPECT_TRUE(required.BBound());
	EXPECT_FALSE(optional.BBound());
	EXPECT_EQ(list.GetHead(), static_cast<IDynamicFunction *>(&optional));
	list.Shutdown();
	EXPECT_FALSE(required.BBound());
}

TEST_F(HidDeviceSDLTest, ListingSkipsTheMakersVendorAndMarksTheKind)
{
	CVirtualJoystick pad(true, 6, 15, 0, 0x045E, 0x028E, "Test Pad");
	CVirtualJoystick stick(false, 3, 8, 1, 0x1234, 0x5678, "Test Stick");
	CVirtualJoystick own(true, 6, 15, 0, 0x28DE, 0x1102, "Own Pad");
	EXPECT_TRUE(m_list.BHaveDevicesChanged());

	CUtlVector<CHIDDeviceInfo> vec;
	m_list.EnumerateDevices(0, 0, vec);
	EXPECT_EQ(Find(vec, own.Path()), nullptr);
	const CHIDDeviceInfo *pPad = Find(vec, pad.Path());
	const CHIDDeviceInfo *pStick = Find(vec, stick.Path());
	// Fatal, because both pointers are dereferenced below. They point into vec, which must stay
	// unchanged until then.
	ASSERT_TRUE(pPad && pStick);
	EXPECT_EQ(pPad->vendor_id(), 0x045Eu);
	EXPECT_EQ(pPad->product_id(), 0x028Eu);
	// Usage page 1 is HID's generic desktop page, on which usage 5 is a game pad and usage 4 a
	// joystick.
	EXPECT_EQ(pPad->usage_page(), 1u);
	EXPECT_EQ(pPad->usage(), 5u);
	EXPECT_TRUE(pPad->is_generic_gamepad());
	// The flag of the other kind is left unset rather than set to false.
	EXPECT_FALSE(pPad->has_is_generic_joystick());
	EXPECT_FALSE(pPad->has_manufacturer_string());
	EXPECT_FALSE(pPad->has_serial_number());
	EXPECT_EQ(pStick->usage(), 4u);
	EXPECT_TRUE(pStick->is_generic_joystick());
	EXPECT_FALSE(pStick->has_is_generic_gamepad());
	EXPECT_EQ(pStick->product_string(), "Test Stick");
	EXPECT_EQ(pStick->location(), k_EDeviceLocationLocal);

	CUtlVector<CHIDDeviceInfo> filtered;
	m_list.EnumerateDevices(0x1234, 0, filtered);
	ASSERT_EQ(filtered.Count(), 1);
	EXPECT_EQ(filtered[0].path(), stick.Path());

	// Unknown instance ids and other schemes open nothing.
	CHIDDeviceInfo info = *pPad;
	info.set_path("sdl://99999");
	EXPECT_EQ(m_list.CreateDevice(info), nullptr);
	// The instance id is the pad's own, so the scheme alone must cause the refusal.
	info.set_path("usb://" + std::to_string(pad.m_nInstance));
	EXPECT_EQ(m_list.CreateDevice(info), nullptr);
	info.set_path("sdl://");
	EXPECT_EQ(m_list.CreateDevice(info), nullptr);
	info.set_path(pad.Path());
	// The path is good again, but an entry marked as neither kind opens nothing.
	info.clear_is_generic_gamepad();
	EXPECT_EQ(m_list.CreateDevice(info), nullptr);

	// A joystick going away marks the list.
	m_list.ClearDevicesChanged();
	// The flag was cleared just before, so it can only be set again by this removal, which arrives
	// when the events are pumped.
	stick.Detach();
	CVirtualJoystick::Pump();
	EXPECT_TRUE(m_list.BHaveDevicesChanged());
}

// The report has 27 bytes: six axes of two bytes each, low byte first, then from offset 12 one
// byte for each of 15 buttons.
TEST_F(HidDeviceSDLTest, GamepadReportAfterAButtonAndAnAxis)
{
	CVirtualJoystick pad(true, 6, 15, 0, 0x045E, 0x028E, "Test Pad");
	std::unique_ptr<IHIDDevice> pDevice = Open(pad);
	ASSERT_NE(pDevice, nullptr);
	EXPECT_EQ(pDevice->GetLocation(), k_EDeviceLocationLocal);
	EXPECT_STREQ(pDevice->GetVendorString().String(), "");
	EXPECT_STRNE(pDevice->GetProductString().String(), "");

	uint8 report[32];
	// The fill shows how far Read writes: bytes 0 to 26 become zero and byte 27 keeps 0xEE.
	memset(report, 0xEE, sizeof(report));
	ASSERT_EQ(pDevice->Read(report, sizeof(report), 100), 27);
	for (int i = 0; i < 27; ++i)
		EXPECT_EQ(report[i], 0) << i;
	EXPECT_EQ(report[27], 0xEE);
	// The first Read gave the initial state; with no change since, there is nothing to return.
	EXPECT_EQ(pDevice->Read(report, sizeof(report), 0), 0);

	SDL_JoystickSetVirtualButton(pad.m_pJoystick, SDL_CONTROLLER_BUTTON_B, 1);
	SDL_JoystickSetVirtualAxis(pad.m_pJoystick, SDL_CONTROLLER_AXIS_LEFTY, -1234);
	CVirtualJoystick::Pump();
	// One byte too few is refused without losing the report, which the next Read still gets.
	EXPECT_EQ(pDevice->Read(report, 26, 0), -1);
	ASSERT_EQ(pDevice->Read(report, 27, 0), 27);
	uint8 expected[27] = {};
	// Left Y is axis 1, hence bytes 2 and 3. As 16 bits -1234 is 0xFB2E, stored as 0x2E, 0xFB.
	expected[2] = uint8(int16(-1234) & 0xFF);
	expected[3] = uint8(uint16(int16(-1234)) >> 8);
	expected[12 + SDL_CONTROLLER_BUTTON_B] = 1;
	EXPECT_EQ(std::vector<uint8>(report, report + 27), std::vector<uint8>(expected, expected + 27));

	SDL_JoystickSetVirtualButton(pad.m_pJoystick, SDL_CONTROLLER_BUTTON_B, 0);
	CVirtualJoystick::Pump();
	ASSERT_EQ(pDevice->Read(report, 27, 0), 27);
	EXPECT_EQ(report[12 + SDL_CONTROLLER_BUTTON_B], 0);
}

TEST_F(HidDeviceSDLTest, GamepadOutputAndFeatureReports)
{
	CVirtualJoystick pad(true, 6, 15, 0, 0x045E, 0x028E, "Test Pad");
	std::unique_ptr<IHIDDevice> pDevice = Open(pad);
	ASSERT_NE(pDevice, nullptr);

	// Byte 0 is the report id and a full report takes 17 bytes. Id 1 returns the full length, id 2
	// returns 1, and a buffer of 16 bytes fails.
	uint8 out[17] = {1, 0x00, 0x40, 0x00, 0x20, 0xE8, 0x03, 0, 0};
	EXPECT_EQ(pDevice->Write(out, 17), 17);
	out[0] = 2;
	EXPECT_EQ(pDevice->Write(out, 17), 1);
	out[0] = 1;
	EXPECT_EQ(pDevice->Write(out, 16), -1);
	// Both strengths 0: stop.
	const uint8 stop[17] = {1};
	EXPECT_EQ(pDevice->Write(stop, 17), 17);
	EXPECT_EQ(pDevice->SendFeatureReport(out, 17), -1);

	uint8 feature[20];
	memset(feature, 0xEE, sizeof(feature));
	feature[0] = 2;
	EXPECT_EQ(pDevice->GetFeatureReport(feature, 17), 17);
	EXPECT_EQ(feature[0], 2);
	// SDL's power level is -1 when unknown, so only the low byte is compared: -1 shows up as 0xFF.
	EXPECT_EQ(feature[1], uint8(SDL_JoystickCurrentPowerLevel(pad.m_pJoystick) & 0xFF));
	for (int i = 2; i < 17; ++i)
		EXPECT_EQ(feature[i], 0) << i;
	EXPECT_EQ(feature[17], 0xEE);

	memset(feature, 0xEE, sizeof(feature));
	feature[0] = 3;
	EXPECT_EQ(pDevice->GetFeatureReport(feature, 17), 17);
	EXPECT_EQ(feature[0], 3);
	EXPECT_EQ(feature[16], 0);
	EXPECT_EQ(feature[17], 0xEE);

	memset(feature, 0xEE, sizeof(feature));
	feature[0] = 9;
	// Id 9 yields just 1, yet byte 17, the last one within the given length of 18, is zeroed.
	EXPECT_EQ(pDevice->GetFeatureReport(feature, 18), 1);
	EXPECT_EQ(feature[17], 0);
	EXPECT_EQ(feature[18], 0xEE);

	// Shorter than the report: refused, nothing written.
	memset(feature, 0xEE, sizeof(feature));
	feature[0] = 2;
	EXPECT_EQ(pDevice->GetFeatureReport(feature, 16), -1);
	EXPECT_EQ(feature[1], 0xEE);
	EXPECT_TRUE(pDevice->DeviceDisconnect(k_EDeviceDisconnectMethodBluetooth, nullptr, 0));
}

// A joystick report has four header bytes, two bytes per axis, one bit per button rounded up to
// whole bytes, and one byte per hat. Nine buttons take two bytes, so 2/9/0 gives 4 + 4 + 2 = 10.
// Counts are capped at 20 axes, 128 buttons and 4 hats, which gives 4 + 40 + 16 + 4 = 64.
TEST_F(HidDeviceSDLTest, JoystickReportSizesAndLayout)
{
	const struct
	{
		int nAxes, nButtons, nHats;
		int nReportSize;
	} cases[] = {
		{0, 0, 0, 4}, {3, 8, 1, 4 + 6 + 1 + 1}, {2, 9, 0, 4 + 4 + 2}, {30, 200, 6, 64}, {20, 128, 4, 64},
	};
	for (const auto &c : cases)
	{
		CVirtualJoystick stick(false, c.nAxes, c.nButtons, c.nHats, 0x1234, 0x0001, "Stick");
		std::unique_ptr<IHIDDevice> pDevice = Open(stick);
		ASSERT_NE(pDevice, nullptr);
		// The cast holds because the stick was attached as a flight stick, not as a game
		// controller.
		CHIDDeviceSDLJoystick *pStick = static_cast<CHIDDeviceSDLJoystick *>(pDevice.get());
		EXPECT_EQ(pStick->GetReportSize(), c.nReportSize) << c.nAxes << "/" << c.nButtons << "/" << c.nHats;
		uint8 report[MAX_HID_REPORT_SIZE + 1];
		if (c.nReportSize > 4)
		{
			EXPECT_EQ(pDevice->Read(report, uint32(c.nReportSize - 1), 0), -1);
		}
		ASSERT_EQ(pDevice->Read(report, sizeof(report), 0), c.nReportSize);
		EXPECT_EQ(report[0], 1);
		// The header tells how many controls are reported, not how many exist: 30 axes show as 20.
		EXPECT_EQ(report[1], std::min(c.nAxes, 20));
		EXPECT_EQ(report[2], std::min(c.nButtons, 128));
		EXPECT_EQ(report[3], std::min(c.nHats, 4));
	}
}

TEST_F(HidDeviceSDLTest, JoystickAxesButtonsAndHats)
{
	CVirtualJoystick stick(false, 3, 10, 2, 0x1234, 0x0002, "Stick");
	std::unique_ptr<IHIDDevice> pDevice = Open(stick);
	ASSERT_NE(pDevice, nullptr);
	EXPECT_STREQ(pDevice->GetProductString().String(), "Stick");
	uint8 report[64];
	ASSERT_EQ(pDevice->Read(report, sizeof(report), 0), 4 + 6 + 2 + 2);

	SDL_JoystickSetVirtualAxis(stick.m_pJoystick, 2, 0x1234);
	SDL_JoystickSetVirtualButton(stick.m_pJoystick, 9, 1);
	SDL_JoystickSetVirtualButton(stick.m_pJoystick, 0, 1);
	SDL_JoystickSetVirtualHat(stick.m_pJoystick, 1, SDL_HAT_LEFTUP);
	CVirtualJoystick::Pump();
	ASSERT_EQ(pDevice->Read(report, sizeof(report), 0), 14);
	// Axis 2 fills bytes 8 and 9, low byte first. Button 0 is bit 0 of byte 10 and button 9 is bit
	// 1 of byte 11. Hat 0 stays centred in byte 12, and hat 1 holds 8 in byte 13.
	const uint8 expected[14] = {1, 3, 10, 2, 0, 0, 0, 0, 0x34, 0x12, 0x01, 0x02, 0, 8};
	EXPECT_EQ(std::vector<uint8>(report, report + 14), std::vector<uint8>(expected, expected + 14));

	// SDL gives a hat as direction bits; the report counts clockwise from 1 for up to 8 for
	// left-up, with 0 for centred.
	const struct
	{
		Uint8 unSDL;
		uint8 unReport;
	} hats[] = {
		{SDL_HAT_CENTERED, 0}, {SDL_HAT_UP, 1},   {SDL_HAT_RIGHTUP, 2},  {SDL_HAT_RIGHT, 3},   {SDL_HAT_RIGHTDOWN, 4},
		{SDL_HAT_DOWN, 5},     {SDL_HAT_LEFTDOWN, 6}, {SDL_HAT_LEFT, 7}, {SDL_HAT_LEFTUP, 8}, {SDL_HAT_CENTERED, 0},
	};
	CHIDDeviceSDLJoystick *pStick = static_cast<CHIDDeviceSDLJoystick *>(pDevice.get());
	for (const auto &h : hats)
	{
		// Calls the handler directly, without SDL events. The first row repeats the state hat 0
		// already has and must still produce a report.
		pStick->OnHatChanged(0, h.unSDL);
		ASSERT_EQ(pDevice->Read(report, sizeof(report), 0), 14);
		EXPECT_EQ(report[12], h.unReport) << int(h.unSDL);
	}
	// Out of range: ignored.
	pStick->OnHatChanged(2, SDL_HAT_UP);
	// Valid indices are 0 to 9 for buttons and 0 to 2 for axes, so these calls lie just outside;
	// none may leave a report waiting.
	pStick->OnButtonChanged(10, true);
	pStick->OnAxisChanged(3, 5);
	pStick->OnAxisChanged(-1, 5);
	EXPECT_EQ(pDevice->Read(report, sizeof(report), 0), 0);

	uint8 out[17] = {1, 0xFF, 0xFF};
	EXPECT_EQ(pDevice->Write(out, 17), 17);
	out[0] = 2;
	// Unlike the gamepad, which returns 1 for this id, the joystick fails.
	EXPECT_EQ(pDevice->Write(out, 17), -1);
	out[0] = 1;
	EXPECT_EQ(pDevice->Write(out, 16), -1);
	EXPECT_EQ(pDevice->GetFeatureReport(out, 17), -1);
}

TEST_F(HidDeviceSDLTest, RemovalMakesEachDeviceCheckItsOwnAttachment)
{
	CVirtualJoystick pad(true, 6, 15, 0, 0x045E, 0x028E, "Pad");
	CVirtualJoystick stick(false, 2, 4, 0, 0x1234, 0x0003, "Stick");
	std::unique_ptr<IHIDDevice> pPad = Open(pad);
	std::unique_ptr<IHIDDevice> pStick = Open(stick);
	ASSERT_TRUE(pPad && pStick);
	uint8 report[64];
	ASSERT_EQ(pPad->Read(report, sizeof(report), 0), 27);
	// Takes the initial reports out of both devices, so later results depend only on what happens
	// below.
	ASSERT_EQ(pStick->Read(report, sizeof(report), 0), 4 + 4 + 1);

	// The test's own handle is closed and set to null before the detach, so the destructor does
	// not close it again.
	SDL_JoystickClose(stick.m_pJoystick);
	stick.m_pJoystick = nullptr;
	stick.Detach();
	CVirtualJoystick::Pump();
	EXPECT_EQ(pStick->Read(report, sizeof(report), 0), -1);
	// The failure lasts: asking again must not look like an idle device, which would return 0.
	EXPECT_EQ(pStick->Read(report, sizeof(report), 0), -1);
	uint8 out[17] = {1};
	EXPECT_EQ(pStick->Write(out, 17), -1);
	// The pad is still there and keeps working.
	EXPECT_EQ(pPad->Read(report, sizeof(report), 0), 0);
	SDL_JoystickSetVirtualButton(pad.m_pJoystick, SDL_CONTROLLER_BUTTON_A, 1);
	CVirtualJoystick::Pump();
	ASSERT_EQ(pPad->Read(report, sizeof(report), 0), 27);
	EXPECT_EQ(report[12], 1);
}
