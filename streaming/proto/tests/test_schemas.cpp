/*
 * Checks the generated protobuf code against fixed expectations: which schema files are registered
 * and how many types they hold, which defaults unset fields read, which exact bytes messages
 * serialise to, which bytes parse, and which enum values are declared. The byte cases are tables
 * run by one loop each, with serialising going through Serialize. The last test swaps SDL's log
 * output for a capturing callback, and a file-level pointer links that callback to the test's own
 * list.
 */
#include "common/korvamessages_hiddevices.pb.h"
#include "foundation/basetypes.h"
#include "common/korvamessages_remoteclient_discovery.pb.h"
#include "streaming/proto/stream.pb.h"
#include "streaming/proto/wireschemas.h"

#include <SDL2/SDL_log.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using google::protobuf::Descriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;

namespace {

typedef std::vector<uint8> Bytes;

// Serialises the way the frames do: sizes first, then the cached-size writer, which never
// aborts on a missing required field.
Bytes Serialize(const Message &msg)
{
	// ByteSizeLong also caches the sizes of nested messages, which the writer reads back for its
	// length prefixes.
	Bytes bytes(msg.ByteSizeLong());
	msg.SerializeWithCachedSizesToArray(bytes.data());
	return bytes;
}

// Counts the message itself plus those nested in it at any depth. Enums are added to *pnEnums,
// which the caller must have set beforehand.
int CountMessages(const Descriptor *pDesc, int *pnEnums)
{
	int nMessages = 1;
	*pnEnums += pDesc->enum_type_count();
	for (int i = 0; i < pDesc->nested_type_count(); ++i)
		nMessages += CountMessages(pDesc->nested_type(i), pnEnums);
	return nMessages;
}

} // namespace

TEST(WireSchemas, AllThreeRegisterUnderTheirBareNamesWithTheirSettings)
{
	EXPECT_TRUE(BWireSchemasRegistered());

	struct
	{
		const char *pszFile;
		int nMessages;
		int nEnums;
	} rgCases[] = {
		{"stream.proto", 68, 23},
		{"korvamessages_hiddevices.proto", 22, 2},
		{"korvamessages_remoteclient_discovery.proto", 13, 5},
	};
	for (const auto &c : rgCases)
	{
		SCOPED_TRACE(c.pszFile);
		const FileDescriptor *pFile = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(c.pszFile);
		ASSERT_NE(pFile, nullptr);
		EXPECT_EQ(pFile->package(), "");
		EXPECT_EQ(pFile->dependency_count(), 0);
		EXPECT_EQ(pFile->syntax(), FileDescriptor::SYNTAX_PROTO2);
		EXPECT_EQ(pFile->options().optimize_for(), google::protobuf::FileOptions::SPEED);
		EXPECT_FALSE(pFile->options().cc_generic_services());
		// Starts with the enums at file level; CountMessages adds those declared inside messages.
		int nEnums = pFile->enum_type_count();
		int nMessages = 0;
		for (int i = 0; i < pFile->message_type_count(); ++i)
			nMessages += CountMessages(pFile->message_type(i), &nEnums);
		EXPECT_EQ(nMessages, c.nMessages);
		EXPECT_EQ(nEnums, c.nEnums);
	}
}

TEST(WireSchemas, UnsetFieldsReadAsTheirDefaultsAndCostNoBytes)
{
	CCastviewConfig config;
	EXPECT_EQ(config.quality(), k_EStreamQualityBalanced);
	EXPECT_EQ(config.maximum_bitrate_kbps(), -1);
	EXPECT_TRUE(config.enable_hardware_decoding());
	EXPECT_FALSE(config.enable_performance_overlay());
	EXPECT_TRUE(config.enable_video_streaming());
	EXPECT_TRUE(config.enable_audio_streaming());
	EXPECT_TRUE(config.enable_input_streaming());
	EXPECT_EQ(config.audio_channels(), 2);
	EXPECT_FALSE(config.enable_video_hevc());
	// Reading a field through its getter does not set it, so nothing is written.
	EXPECT_EQ(config.ByteSizeLong(), 0u);

	CAuthenticationResponseMsg auth;
	EXPECT_EQ(auth.result(), CAuthenticationResponseMsg_AuthenticationResult_SUCCEEDED);
	EXPECT_FALSE(auth.has_version());

	// Enum fields without a default read as the first declared value, not as 0.
	EXPECT_EQ(CInputMouseWheelMsg().direction(), k_EStreamMouseWheelUp);
	EXPECT_EQ(CSetActivityMsg().activity(), k_EStreamActivityIdle);

	CHIDDeviceInfo info;
	EXPECT_EQ(info.interface_number(), -1);
	EXPECT_EQ(info.ostype(), -1);
	EXPECT_EQ(info.location(), k_EDeviceLocationLocal);

	CMsgRemoteClientBroadcastStatus status;
	EXPECT_EQ(status.ostype(), 0);
	EXPECT_FALSE(status.is64bit());
}

TEST(WireSchemas, SerializedBytes)
{
	// Each element carries its own tag, field number times 8 plus wire type: 0x10 is field 2 as a
	// varint, followed by 3 and then 1.
	CNegotiationInitMsg init;
	init.add_supported_audio_codecs(k_EStreamAudioCodecOpus);
	init.add_supported_audio_codecs(k_EStreamAudioCodecRaw);

	// The value -120 is sign-extended to 64 bits and cut into groups of 7: the low bits 0x08 with
	// the continuation bit give 0x88, eight groups of ones give 0xFF, and the last single bit
	// gives 0x01.
	CInputMouseWheelMsg wheel;
	wheel.set_input_mark(1);
	wheel.set_direction(k_EStreamMouseWheelDown);

	CLogUploadMsg upload;
	upload.set_type(k_ELogFileSystemDebug);
	upload.set_data("abc");

	// 300 is 2 * 128 + 44: the low part 44 is 0x2C, with the continuation bit 0xAC, and then comes
	// 0x02.
	CStreamDataLostMsg lost;
	lost.add_packets(7);
	lost.add_packets(300);

	// The stat type is 0 and is still written, because proto2 writes a field that was set even
	// when it holds zero. The float 1.0 is 0x3F800000, least significant byte first.
	CFrameStatAccumulatedValue value;
	value.set_stat_type(k_EFrameStatFPS);
	value.set_count(1);
	value.set_average(1.0f);

	CMsgRemoteClientBroadcastDiscovery discovery;
	discovery.add_client_ids(1);
	discovery.add_client_ids(2);

	struct
	{
		const char *pszName;
		const Message *pMsg;
		Bytes expected;
	} rgCases[] = {
		{"repeated enums unpacked", &init, {0x10, 0x03, 0x10, 0x01}},
		{"negative enum is a ten-byte varint", &wheel,
		 {0x08, 0x01, 0x10, 0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
		{"field 2 is a gap", &upload, {0x08, 0x02, 0x1A, 0x03, 0x61, 0x62, 0x63}},
		{"repeated uint32 unpacked", &lost, {0x08, 0x07, 0x08, 0xAC, 0x02}},
		{"float and absent stddev", &value, {0x08, 0x00, 0x10, 0x01, 0x1D, 0x00, 0x00, 0x80, 0x3F}},
		{"repeated uint64 unpacked", &discovery, {0x10, 0x01, 0x10, 0x02}},
		{"empty config", &CCastviewConfig::default_instance(), {}},
	};
	for (const auto &c : rgCases)
		EXPECT_EQ(Serialize(*c.pMsg), c.expected) << c.pszName;
}

// Parsing fails on malformed bytes and also when a required field is still unset at the end. An
// undeclared enum value goes to the unknown fields, so it leaves a required field unset: button 4
// in field 2 fails the mouse message.
TEST(WireSchemas, ParsingFollowsTheRequiredAndEnumRules)
{
	struct
	{
		const char *pszName;
		const Message *pPrototype;
		Bytes body;
		bool bParses;
		// Runs only after a successful parse; a null entry means the result alone is tested.
		std::function<void(const Message &)> check;
	} rgCases[] = {
		{"start audio with only codec", &CStartAudioDataMsg::default_instance(), {0x18, 0x03}, false, nullptr},
		{"start audio with only channel", &CStartAudioDataMsg::default_instance(), {0x10, 0x03}, true,
		 [](const Message &m) {
			 const auto &msg = static_cast<const CStartAudioDataMsg &>(m);
			 EXPECT_EQ(msg.channel(), 3u);
			 EXPECT_FALSE(msg.has_codec());
		 }},
		{"undeclared codec dropped from the list", &CNegotiationInitMsg::default_instance(), {0x18, 0x04, 0x18, 0x09},
		 true,
		 [](const Message &m) {
			 // The bytes hold field 3 twice, with 4 and 9; only 4 is declared, so one element
			 // remains.
			 const auto &msg = static_cast<const CNegotiationInitMsg &>(m);
			 ASSERT_EQ(msg.supported_video_codecs_size(), 1);
			 EXPECT_EQ(msg.supported_video_codecs(0), k_EStreamVideoCodecH264);
		 }},
		{"undeclared button in a required field", &CInputMouseDownMsg::default_instance(), {0x10, 0x04}, false,
		 nullptr},
		{"frame rate without framerate", &CSetTargetFramerateMsg::default_instance(), {0x18, 0x3C, 0x20, 0x01},
		 false, nullptr},
		{"accumulated value without stddev", &CFrameStatAccumulatedValue::default_instance(),
		 {0x08, 0x00, 0x10, 0x01, 0x1D, 0x00, 0x00, 0x80, 0x3F}, true, nullptr},
		{"accumulated value without average", &CFrameStatAccumulatedValue::default_instance(),
		 {0x08, 0x00, 0x10, 0x01, 0x25, 0x00, 0x00, 0x80, 0x3F}, false, nullptr},
		{"client handshake without info", &CClientHandshakeMsg::default_instance(), {}, false, nullptr},
		{"client handshake with empty info", &CClientHandshakeMsg::default_instance(), {0x0A, 0x00}, true, nullptr},
		{"unknown field kept aside", &CSetQoSMsg::default_instance(), {0x08, 0x01, 0x78, 0x05}, true,
		 [](const Message &m) { EXPECT_TRUE(static_cast<const CSetQoSMsg &>(m).use_qos()); }},
		{"last oneof member wins", &CHIDMessageToRemote::default_instance(),
		 {0x1A, 0x02, 0x08, 0x01, 0x22, 0x02, 0x08, 0x02}, true,
		 [](const Message &m) {
			 // 0x1A is field 3 and 0x22 is field 4, each holding a device number. Setting the
			 // second member of the oneof clears the first.
			 const auto &msg = static_cast<const CHIDMessageToRemote &>(m);
			 EXPECT_EQ(msg.command_case(), 4);
			 EXPECT_EQ(msg.device_write().device(), 2u);
			 EXPECT_FALSE(msg.has_device_close());
		 }},
		{"empty HID command", &CHIDMessageToRemote::default_instance(), {}, true,
		 [](const Message &m) {
			 const auto &msg = static_cast<const CHIDMessageToRemote &>(m);
			 EXPECT_EQ(msg.command_case(), 0);
			 EXPECT_EQ(msg.request_id(), 0u);
		 }},
		{"streaming request defaults", &CMsgRemoteDeviceStreamingRequest::default_instance(), {0x08, 0x07}, true,
		 [](const Message &m) {
			 const auto &msg = static_cast<const CMsgRemoteDeviceStreamingRequest &>(m);
			 EXPECT_EQ(msg.audio_channel_count(), 2);
			 EXPECT_TRUE(msg.enable_video_streaming());
			 EXPECT_TRUE(msg.enable_audio_streaming());
			 EXPECT_TRUE(msg.enable_input_streaming());
		 }},
		{"proof request without challenge", &CMsgRemoteDeviceProofRequest::default_instance(), {}, false, nullptr},
		{"truncated varint", &CStreamDataLostMsg::default_instance(), {0x08, 0xAC}, false, nullptr},
	};
	for (const auto &c : rgCases)
	{
		SCOPED_TRACE(c.pszName);
		std::unique_ptr<Message> pMsg(c.pPrototype->New());
		EXPECT_EQ(pMsg->ParseFromArray(c.body.data(), int(c.body.size())), c.bParses);
		if (c.bParses && c.check)
			c.check(*pMsg);
	}
}

TEST(WireSchemas, EnumValiditySets)
{
	// The declared control ids, written out as ranges.
	auto bDeclaredControl = [](int n) {
		// The ranges hold 9 + 1 + 22 + 5 + 4 + 4 + 17 = 62 values, the total checked after the
		// loop.
		return (n >= 1 && n <= 9) || n == 15 || (n >= 50 && n <= 71) || (n >= 74 && n <= 78) ||
		       (n >= 80 && n <= 83) || (n >= 87 && n <= 90) || (n >= 93 && n <= 109);
	};
	int nDeclared = 0;
	// Covers each value a uint8 can hold and one more on either side.
	for (int n = -1; n <= 256; ++n)
	{
		EXPECT_EQ(EStreamControlMessage_IsValid(n), bDeclaredControl(n)) << n;
		nDeclared += EStreamControlMessage_IsValid(n);
	}
	EXPECT_EQ(nDeclared, 62);

	for (int n = -1; n <= 20; ++n)
	{
		EXPECT_EQ(EStreamFrameEvent_IsValid(n), n >= 0 && n <= 18) << n;
		EXPECT_EQ(EFrameAccumulatedStat_IsValid(n), n >= 0 && n <= 18) << n;
	}
	EXPECT_FALSE(EHIDDeviceLocation_IsValid(1));
	EXPECT_FALSE(EStreamQualityPreference_IsValid(0));
	EXPECT_TRUE(EStreamMouseWheelDirection_IsValid(-120));
}

namespace {
// Where CaptureLog stores its lines; null outside the log test, which makes the callback drop
// them.
std::vector<std::string> *s_pCapturedLog;
void CaptureLog(void *, int, SDL_LogPriority, const char *pszMessage)
{
	if (s_pCapturedLog)
		s_pCapturedLog->push_back(pszMessage);
}
} // namespace

// The test installs no protobuf handler itself: it relies on the one set during static
// initialisation.
TEST(WireSchemas, ProtobufLogLinesGoToOurLog)
{
	std::vector<std::string> log;
	SDL_LogOutputFunction pfnOld;
	void *pOld;
	SDL_LogGetOutputFunction(&pfnOld, &pOld);
	s_pCapturedLog = &log;
	SDL_LogSetOutputFunction(CaptureLog, nullptr);

	CStartAudioDataMsg msg;
	// Field 3 alone leaves the required channel unset, so the parse fails and protobuf logs an
	// error naming the message.
	const uint8 body[] = {0x18, 0x03};
	EXPECT_FALSE(msg.ParseFromArray(body, sizeof(body)));

	// Restored before the checks, because ASSERT_EQ leaves the test at once and the pointer would
	// outlive the local list.
	SDL_LogSetOutputFunction(pfnOld, pOld);
	s_pCapturedLog = nullptr;
	ASSERT_EQ(log.size(), 1u);
	EXPECT_NE(log[0].find("[libprotobuf "), std::string::npos) << log[0];
	EXPECT_NE(log[0].find("CStartAudioDataMsg"), std::string::npos) << log[0];
}
