// Input and requests to the host, the input marks, the microphone stream and data-lost
// messages.
#include "common/korvamessages_hiddevices.pb.h"
#include "foundation/dbg.h"
#include "streaming/client/streamclient.h"
#include "streaming/client/streamclientlocks.h"
#include "streaming/common/streamclock.h"
#include "streaming/common/streamframe.h"

#include <cstring>
#include <string>
#include <unistd.h>

// The gate for user input: the session must be streaming and the current configuration must permit
// input. Senders that are no user input, such as the latency test or the cursor image request,
// check only for streaming. Input refused here is dropped, not queued.
bool CStreamClient::BInputAllowed() const
{
	return IsStreaming() && m_CastviewConfig.enable_input_streaming();
}

// Gives an input event a 16-bit number and notes when it happened and when it was sent. The slot
// is reused by later marks, so the mark is stored along with the times to show whose entry it is.
uint16 CStreamClient::CreateInputMark(uint32 unInputTime)
{
	uint16 unMark = uint16(m_nLastInputMark + 1);
	// Zero is skipped when the counter wraps, so 65535 is followed by 1. SendLatencyTest returns 0
	// to say that nothing was sent, so it must not be a real mark.
	if (unMark == 0)
		unMark = 1;
	m_nLastInputMark = unMark;
	InputMark_t &entry = m_InputMarks[GetInputMarkIndex(unMark)];
	entry.m_unMark = unMark;
	entry.m_unInputTime = unInputTime;
	entry.m_unSendTime = GetStreamTimestamp();
	return unMark;
}

void CStreamClient::SendMouseMotion(uint32 unTime, float flX, float flY, int nDX, int nDY)
{
	// The gate comes before CreateInputMark, here and in the other input senders, so a refused
	// event neither uses up a mark nor overwrites a slot.
	if (!BInputAllowed())
		return;
	CInputMouseMotionMsg msg;
	msg.set_input_mark(CreateInputMark(unTime));
	msg.set_x_normalized(flX);
	msg.set_y_normalized(flY);
	msg.set_dx(nDX);
	msg.set_dy(nDY);
	SendControlMessage(k_EStreamControlInputMouseMotion, msg);
}

void CStreamClient::SendMouseWheel(uint32 unTime, EStreamMouseWheelDirection eDirection)
{
	if (!BInputAllowed())
		return;
	CInputMouseWheelMsg msg;
	msg.set_input_mark(CreateInputMark(unTime));
	msg.set_direction(eDirection);
	SendControlMessage(k_EStreamControlInputMouseWheel, msg);
}

void CStreamClient::SendMouseDown(uint32 unTime, EStreamMouseButton eButton)
{
	// An unknown button is refused along with blocked input; SendMouseUp does the same, so a press
	// and its release are filtered alike.
	if (!BInputAllowed() || eButton == k_EStreamMouseButtonUnknown)
		return;
	CInputMouseDownMsg msg;
	msg.set_input_mark(CreateInputMark(unTime));
	msg.set_button(eButton);
	SendControlMessage(k_EStreamControlInputMouseDown, msg);
}

void CStreamClient::SendMouseUp(uint32 unTime, EStreamMouseButton eButton)
{
	if (!BInputAllowed() || eButton == k_EStreamMouseButtonUnknown)
		return;
	CInputMouseUpMsg msg;
	msg.set_input_mark(CreateInputMark(unTime));
	msg.set_button(eButton);
	SendControlMessage(k_EStreamControlInputMouseUp, msg);
}

void CStreamClient::SendKeyDown(uint32 unTime, int nScancode)
{
	// Scancode 0 is treated as no key and is not sent, neither for the press nor for the release.
	if (!BInputAllowed() || nScancode == 0)
		return;
	CInputKeyDownMsg msg;
	msg.set_input_mark(CreateInputMark(unTime));
	msg.set_scancode(uint32(nScancode));
	SendControlMessage(k_EStreamControlInputKeyDown, msg);
}

void CStreamClient::SendKeyUp(uint32 unTime, int nScancode)
{
	if (!BInputAllowed() || nScancode == 0)
		return;
	CInputKeyUpMsg msg;
	msg.set_input_mark(CreateInputMark(unTime));
	msg.set_scancode(uint32(nScancode));
	SendControlMessage(k_EStreamControlInputKeyUp, msg);
}

// Carries no input mark, unlike the gamepad events themselves: the caller passes no input time to
// measure from.
void CStreamClient::SendGamepadAttached(int nControllerID, uint8 unType, uint8 unSubtype)
{
	if (!BInputAllowed())
		return;
	CInputGamepadAttachedMsg msg;
	msg.set_controller_id(nControllerID);
	msg.set_controller_type(unType);
	msg.set_controller_subtype(unSubtype);
	SendControlMessage(k_EStreamControlInputGamepadAttached, msg);
}

void CStreamClient::SendGamepadEvent(uint32 unTime, int nControllerID, EStreamGamepadInputType eInput, float flValue)
{
	if (!BInputAllowed())
		return;
	CInputGamepadEventMsg msg;
	msg.set_input_mark(CreateInputMark(unTime));
	msg.set_controller_id(nControllerID);
	msg.set_input(eInput);
	msg.set_value(flValue);
	SendControlMessage(k_EStreamControlInputGamepadEvent, msg);
}

void CStreamClient::SendGamepadDetached(int nControllerID)
{
	if (!BInputAllowed())
		return;
	CInputGamepadDetachedMsg msg;
	msg.set_controller_id(nControllerID);
	SendControlMessage(k_EStreamControlInputGamepadDetached, msg);
}

// Returns the mark of the test, or 0 if the session is not streaming and nothing was sent. It
// works even when the configuration forbids input.
uint16 CStreamClient::SendLatencyTest(uint32 unTime, uint8 c1, uint8 c2, uint8 c3, uint8 c4)
{
	if (!IsStreaming())
		return 0;
	CInputLatencyTestMsg msg;
	const uint16 unMark = CreateInputMark(unTime);
	msg.set_input_mark(unMark);
	// The fourth argument goes into the top byte: 0x11, 0x22, 0x33, 0xFF become 0xFF112233. The
	// casts matter, since a uint8 is promoted to a signed int and a shift by 24 could run into its
	// sign bit.
	msg.set_color(uint32(c4) << 24 | uint32(c1) << 16 | uint32(c2) << 8 | uint32(c3));
	SendControlMessage(k_EStreamControlInputLatencyTest, msg);
	return unMark;
}

void CStreamClient::SendGetCursorImage(uint64 unCursorID)
{
	if (!IsStreaming())
		return;
	CGetCursorImageMsg msg;
	msg.set_cursor_id(unCursorID);
	SendControlMessage(k_EStreamControlGetCursorImage, msg);
}

void CStreamClient::SendRemoteHIDMessage(const CHIDMessageFromRemote &message)
{
	if (!BInputAllowed())
		return;
	CRemoteHIDMsg msg;
	// The HID message travels as bytes inside the control message. The partial form of
	// serialization does not insist that required fields are set.
	msg.set_data(message.SerializePartialAsString());
	SendControlMessage(k_EStreamControlRemoteHID, msg);
}

void CStreamClient::SendKalimoRequest()
{
	if (!IsStreaming())
		return;
	char rgchHost[128] = {};
	// One byte less than the buffer is offered, so the zero from the initializer remains at the
	// end even if the name is cut off.
	gethostname(rgchHost, sizeof(rgchHost) - 1);
	CKalimoRequestMsg msg;
	msg.set_hostname(rgchHost);
	SendControlMessage(k_EStreamControlKalimoRequest, msg);
}

void CStreamClient::SendKalimoShareDevice(const char *pszDeviceAddress)
{
	if (!IsStreaming())
		return;
	CKalimoShareDeviceMsg msg;
	msg.set_device_address(pszDeviceAddress ? pszDeviceAddress : "");
	SendControlMessage(k_EStreamControlKalimoShareDevice, msg);
}

void CStreamClient::SendVideoDecoderInfo(const char *pszInfo, int nThreads)
{
	// Stored before sending and without a check for streaming, so the description is kept whatever
	// the session state. A null text becomes an empty one.
	m_sVideoDecoderDescription.Set(pszInfo ? pszInfo : "");
	CVideoDecoderInfoMsg msg;
	msg.set_info(m_sVideoDecoderDescription.String());
	msg.set_threads(nThreads);
	SendControlMessage(k_EStreamControlVideoDecoderInfo, msg);
}

// Has no check of the session state, unlike the input senders.
void CStreamClient::SendQuitRequest()
{
	SendControlMessage(k_EStreamControlQuitRequest, CQuitRequest());
}

// ---------------------------------------------------------------------------------------------
// Data channels

uint8 CStreamClient::GetNextDataChannel()
{
	// Hands out channel numbers from k_EStreamChannelDataChannelStart to 31 without a lock. If the
	// stored value is 31, the caller gets 31 and 32 is stored; the next call sees 32 and begins at
	// the start again. When another thread gets in between, the failed exchange reloads unChannel
	// and the choice is made anew, so two racing calls do not take the same step.
	uint8 unChannel = m_nNextDataChannel.load();
	uint8 unTake = 0;
	do
	{
		unTake = (unChannel == 0 || unChannel >= 32) ? uint8(k_EStreamChannelDataChannelStart) : unChannel;
	} while (!m_nNextDataChannel.compare_exchange_weak(unChannel, uint8(unTake + 1)));
	return unTake;
}

void CStreamClient::SendDataFrame(CStreamFrame &frame, bool bReliable)
{
	// The connection is read under the send lock and used while it is held. Without a connection
	// the frame is dropped and the caller is not told.
	CMutexGuard lock(m_SendLock);
	if (CStreamConnection *pConnection = m_pConnection.load())
		frame.Send(pConnection, bReliable);
}

void CStreamClient::SendDataLost(EStreamingDataType eType, const CUtlVector<uint16> &vecPackets)
{
	if (!IsStreaming())
		return;
	uint8 unChannel = 0;
	// The report goes out on the channel of the stream it concerns, so the message itself need not
	// name the type. The list may be empty, as the overloads without arguments show.
	switch (eType)
	{
	case k_EStreamingAudioData: unChannel = m_nAudioChannel; break;
	case k_EStreamingVideoData: unChannel = m_nVideoChannel; break;
	case k_EStreamingMicrophoneData: unChannel = m_nMicrophoneChannel.load(); break;
	}
	CStreamDataLostMsg msg;
	for (uint16 unPacket : vecPackets)
		msg.add_packets(unPacket);
	CStreamFrame frame(unChannel, k_EStreamDataLost);
	// Sent unreliably, so a lost report is not repeated.
	if (frame.Put(msg))
		SendDataFrame(frame, false);
}

void CStreamClient::SendAudioDataLost(const CUtlVector<uint16> &vecPackets)
{
	SendDataLost(k_EStreamingAudioData, vecPackets);
}

void CStreamClient::SendAudioDataLost()
{
	SendDataLost(k_EStreamingAudioData, CUtlVector<uint16>());
}

void CStreamClient::SendVideoDataLost(const CUtlVector<uint16> &vecPackets)
{
	SendDataLost(k_EStreamingVideoData, vecPackets);
}

void CStreamClient::SendVideoDataLost()
{
	SendDataLost(k_EStreamingVideoData, CUtlVector<uint16>());
}

void CStreamClient::StartMicrophoneStream(EStreamAudioCodec eCodec, int nFrequency, int nChannels,
                                          const CUtlBuffer *pCodecData)
{
	// The capture thread reads the channel and frame id while this runs on the device-event
	// thread: one lock for the start and stop, atomics for the values.
	CMutexGuard lockMicrophone(m_MicrophoneLock);
	const uint8 unChannel = GetNextDataChannel();
	// The frame id is reset before the channel is published. SendMicrophoneData starts sending as
	// soon as it sees a channel other than 0, and could otherwise number its first frame from the
	// previous stream.
	m_nMicrophoneFrameID.store(0);
	m_nMicrophoneChannel.store(unChannel);
	AssertMsg(m_NegotiatedConfig.selected_audio_codec() == eCodec,
	          "m_NegotiatedConfig.selected_audio_codec() == eCodec");
	CStartAudioDataMsg msg;
	msg.set_channel(unChannel);
	msg.set_codec(eCodec);
	if (pCodecData)
		msg.set_codec_data(pCodecData->Base(), size_t(pCodecData->TellPut()));
	msg.set_frequency(uint32(nFrequency));
	msg.set_channels(uint32(nChannels));
	SendControlMessage(k_EStreamControlStartMicrophoneData, msg);
	// Taken while m_MicrophoneLock is held, the same order as in StopMicrophoneStream. Taking them
	// the other way round in one place could deadlock the two.
	CMutexGuard lock(m_SendLock);
	if (CStreamConnection *pConnection = m_pConnection.load())
		pConnection->SetChannelPriority(unChannel, 1);
}

void CStreamClient::SendMicrophoneData(const void *pubData, uint32 cubData)
{
	// Zero means that no microphone stream is running, so captured data is dropped. The channel is
	// read once and that copy is used for the whole frame, even if a stop comes in between.
	const uint8 unChannel = m_nMicrophoneChannel.load();
	if (unChannel == 0)
		return;
	CStreamFrame frame(unChannel, k_EStreamDataPacket);
	// The atomic increment gives each frame its own id without taking m_MicrophoneLock on the
	// capture path.
	frame.SetFrame(m_nMicrophoneFrameID.fetch_add(1), 0);
	if (!frame.Resize(cubData))
		return;
	// With no data the copy is skipped, so a null pointer is fine when the size is 0.
	if (cubData)
		memcpy(frame.GetFrameData(), pubData, cubData);
	SendDataFrame(frame, m_NegotiatedConfig.reliable_data());
}

void CStreamClient::StopMicrophoneStream()
{
	{
		CMutexGuard lockMicrophone(m_MicrophoneLock);
		// The exchange reads and clears the channel in one step. Later SendMicrophoneData calls
		// see 0 and stop, and a second stop finds 0 and leaves the priority alone.
		const uint8 unChannel = m_nMicrophoneChannel.exchange(0);
		if (unChannel != 0)
		{
			CMutexGuard lock(m_SendLock);
			if (CStreamConnection *pConnection = m_pConnection.load())
				pConnection->SetChannelPriority(unChannel, 0);
		}
	}
	// Sent after both locks are released, and also when no stream was running.
	SendControlMessage(k_EStreamControlStopMicrophoneData, CStopAudioDataMsg());
}
