// The transfer and hub port requests: each payload is checked against its layout (in 64-bit
// arithmetic) before anything is read or allocated, the requesting connection must hold the
// device's binding (port status excepted), and the reply is prepared before the device side
// starts so that IN data lands straight in it. IN replies carry only the data received.
#include "usbserver/devicemanager.h"
#include "usbserver/log.h"
#include "usbserver/protocol.h"
#include "usbserver/tcpserver.h"
#include "usbserver/usbfs.h"

#include <linux/usbdevice_fs.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace
{
enum
{
	// The control layout has 16 fixed bytes both ways: a request holds two 32-bit words and then
	// the 8 setup bytes, a reply holds the setup bytes, the status at 8 and the byte count at 12.
	CONTROL_FIXED = 16,
	// The bulk and isochronous sizes measure replies only; their requests have fixed parts of 13
	// and 17 bytes, checked in the handlers.
	BULK_FIXED = 4,
	ISO_FIXED = 12,
	HUB_STATUS_SIZE = 6,
	HUB_RESULT_SIZE = 4,
};

// A prepared reply waiting for the device side.
struct TransferReply
{
	// An id and not a pointer, because the connection may be gone when the device side finishes;
	// TCPServer_queueMessage then finds no record and frees the reply.
	uint16_t connectionId;
	uint8_t *reply;
	// Heap copy of the OUT data, owned by this record. It is needed because the receive thread
	// reuses the message buffer once the handler has returned. Null for IN and for empty OUT
	// transfers.
	uint8_t *outCopy;
	bool in;
	uint32_t room; // IN bytes reserved after the fixed part
	uint32_t fixed;
	// Filled by the device side through its address, so it has to live here and not on the
	// handler's stack.
	uint16_t statusWord;
};

void logMalformed(const char *what, const uint8_t *message, uint16_t connectionId)
{
	Log_print(KMUSB_LOG_WARNING, "Warning, malformed %s request (%u-byte payload) from connection %u", what,
		Protocol_payloadLength(message), connectionId);
}

// Answers at once with a status at the offset of a reply of fixed bytes.
void answerNow(uint16_t connectionId, const uint8_t *message, uint8_t replyType, uint32_t fixed,
	uint32_t statusOffset, int status, const uint8_t *setup = nullptr)
{
	uint8_t *reply = Protocol_allocReply(replyType, message, fixed);
	if (!reply)
		return;
	if (setup)
		memcpy(Protocol_payload(reply), setup, 8);
	// A negative status travels as its 32-bit two's complement, so -22 is sent as 0xFFFFFFEA.
	Protocol_putU32(Protocol_payload(reply) + statusOffset, static_cast<uint32_t>(status));
	TCPServer_queueMessage(connectionId, reply);
}

TransferReply *newReply(uint16_t connectionId, uint8_t *reply, bool in, uint32_t fixed, uint32_t room)
{
	// Zeroed memory leaves outCopy null and statusWord 0; a handler with OUT data sets outCopy
	// itself afterwards.
	auto *context = static_cast<TransferReply *>(calloc(1, sizeof(TransferReply)));
	context->connectionId = connectionId;
	context->reply = reply;
	context->in = in;
	context->fixed = fixed;
	context->room = room;
	return context;
}

// Sends the reply with its IN data cut to what arrived.
void sendReply(TransferReply *context, int status, int actual)
{
	// Stays 0 for OUT transfers and failures. The count is capped at the reserved room, so the
	// length can't reach past the reply's allocation.
	uint32_t data = 0;
	if (context->in && status >= 0 && actual > 0)
		data = static_cast<uint32_t>(actual) < context->room ? static_cast<uint32_t>(actual) : context->room;
	// Only the length field shrinks, not the block: a control IN with room for 64 bytes that
	// received 18 is sent with length 16 + 18 = 34.
	Protocol_putU32(context->reply + MSG_OFFSET_LENGTH, context->fixed + data);
	// Queueing hands the reply over, even when the queue refuses it, so only the record and the
	// OUT copy are freed here.
	TCPServer_queueMessage(context->connectionId, context->reply);
	free(context->outCopy);
	free(context);
}

void completeControl(void *userContext, int status, int actual, int, uint32_t, uint16_t)
{
	auto *context = static_cast<TransferReply *>(userContext);
	uint8_t *payload = Protocol_payload(context->reply);
	// The client gets the real status here; the 0 passed to sendReply for IN merely keeps the
	// partial data from being cut off.
	Protocol_putU32(payload + 8, static_cast<uint32_t>(status));
	Protocol_putU32(payload + 12, static_cast<uint32_t>(actual));
	// A failed control IN still shows what arrived before the failure.
	sendReply(context, context->in ? 0 : status, actual);
}

void onControl(uint16_t connectionId, const uint8_t *message, uint8_t)
{
	const uint8_t *p = Protocol_payload(message);
	uint64_t size = Protocol_payloadLength(message);
	uint32_t address = Protocol_address(message);
	// The setup bytes may be absent here, so this error reply can't echo them as the later ones
	// do.
	if (size < CONTROL_FIXED)
	{
		logMalformed("control", message, connectionId);
		answerNow(connectionId, message, 14, CONTROL_FIXED, 8, -EINVAL);
		return;
	}
	const uint8_t *setup = p + 8;
	uint8_t requestType = setup[0];
	uint16_t length = Protocol_getU16(setup + 6);
	// Bit 7 of the request type is the USB direction bit: set means device to host.
	bool in = (requestType & 0x80) != 0;
	// An OUT request must carry all the data it announces: length 8 needs a payload of at least 24
	// bytes. For IN the length merely sets the reply room, at most 65535 bytes.
	if (!in && CONTROL_FIXED + static_cast<uint64_t>(length) > size)
	{
		logMalformed("control", message, connectionId);
		answerNow(connectionId, message, 14, CONTROL_FIXED, 8, -EINVAL, setup);
		return;
	}
	if (!DeviceManager_holdsBinding(address, connectionId))
	{
		answerNow(connectionId, message, 14, CONTROL_FIXED, 8, -19, setup);
		return;
	}
	uint32_t room = in ? length : 0;
	uint8_t *reply = Protocol_allocReply(14, message, CONTROL_FIXED + room);
	if (!reply)
		return;
	memcpy(Protocol_payload(reply), setup, 8);
	TransferReply *context = newReply(connectionId, reply, in, CONTROL_FIXED, room);
	if (!in && length)
	{
		context->outCopy = static_cast<uint8_t *>(malloc(length));
		memcpy(context->outCopy, p + CONTROL_FIXED, length);
	}
	// From this call on, the record, the reply and the OUT copy belong to completeControl, so
	// nothing here may touch them afterwards.
	Usbfs_submitControl(address, Protocol_getU32(p) & 0xFF, Protocol_getU32(p + 4), requestType, setup[1],
		Protocol_getU16(setup + 2), Protocol_getU16(setup + 4), length, context->outCopy,
		in ? Protocol_payload(reply) + CONTROL_FIXED : nullptr, context, connectionId, completeControl);
}

void completeBulk(void *userContext, int status, int actual, int, uint32_t, uint16_t)
{
	auto *context = static_cast<TransferReply *>(userContext);
	// One word serves as status and count: 512 bytes received gives 512, while a failure gives its
	// negative code and sendReply then attaches no data.
	Protocol_putU32(Protocol_payload(context->reply), static_cast<uint32_t>(status < 0 ? status : actual));
	sendReply(context, status, actual);
}

void onBulk(uint16_t connectionId, const uint8_t *message, uint8_t)
{
	const uint8_t *p = Protocol_payload(message);
	uint64_t size = Protocol_payloadLength(message);
	uint32_t address = Protocol_address(message);
	// The 13 bytes are the endpoint word, flags at 4, URB type at 5, three bytes not read here and
	// the length at 9; OUT data starts at 13.
	if (size < 13)
	{
		logMalformed("bulk", message, connectionId);
		answerNow(connectionId, message, 19, BULK_FIXED, 0, -EINVAL);
		return;
	}
	uint32_t endpoint = Protocol_getU32(p) & 0xFF;
	uint8_t flags = p[4];
	uint8_t urbType = p[5];
	// Any 32-bit value can arrive, hence the 64-bit sums below: 13 + 0xFFFFFFFF would wrap to 12
	// in 32 bits and pass the size check. For IN, the whole reply must also fit in MSG_MAX_SIZE.
	uint32_t length = Protocol_getU32(p + 9);
	bool in = (endpoint & 0x80) != 0;
	// Only bulk and interrupt URBs travel this way.
	if ((urbType != USBDEVFS_URB_TYPE_BULK && urbType != USBDEVFS_URB_TYPE_INTERRUPT) ||
		(!in && 13 + static_cast<uint64_t>(length) > size) ||
		(in && static_cast<uint64_t>(MSG_HEADER_SIZE) + BULK_FIXED + length > MSG_MAX_SIZE))
	{
		logMalformed("bulk", message, connectionId);
		answerNow(connectionId, message, 19, BULK_FIXED, 0, -EINVAL);
		return;
	}
	if (!DeviceManager_holdsBinding(address, connectionId))
	{
		answerNow(connectionId, message, 19, BULK_FIXED, 0, -19);
		return;
	}
	uint8_t *reply = in ? Protocol_allocReplyRoom(19, message, BULK_FIXED, length)
						: Protocol_allocReply(19, message, BULK_FIXED);
	uint8_t *outCopy = nullptr;
	// A zero-length OUT transfer needs no copy, so the failure test below accepts a null outCopy
	// only when length is 0.
	if (!in && length)
		outCopy = static_cast<uint8_t *>(malloc(length));
	if (!reply || (!in && length && !outCopy))
	{
		// Whichever block was obtained is released first, then the client still gets an answer in
		// a small reply of its own.
		Log_print(KMUSB_LOG_ERR, "Error %d allocating a bulk transfer of %u bytes", ENOMEM, length);
		Protocol_freeMessage(reply);
		free(outCopy);
		answerNow(connectionId, message, 19, BULK_FIXED, 0, -ENOMEM);
		return;
	}
	if (outCopy)
		memcpy(outCopy, p + 13, length);
	TransferReply *context = newReply(connectionId, reply, in, BULK_FIXED, in ? length : 0);
	context->outCopy = outCopy;
	DeviceManager_queueBulkTransfer(address, endpoint, flags, urbType, length, outCopy,
		in ? Protocol_payload(reply) + BULK_FIXED : nullptr, context, connectionId, completeBulk);
}

void completeIso(void *userContext, int status, int actual, int errorCount, uint32_t, uint16_t)
{
	auto *context = static_cast<TransferReply *>(userContext);
	uint8_t *payload = Protocol_payload(context->reply);
	Protocol_putU32(payload, static_cast<uint32_t>(status < 0 ? status : actual));
	Protocol_putU32(payload + 4, static_cast<uint32_t>(errorCount));
	// Packets sit at their own offsets: the IN area goes whole.
	TCPServer_queueMessage(context->connectionId, context->reply);
	free(context->outCopy);
	free(context);
}

void onIso(uint16_t connectionId, const uint8_t *message, uint8_t)
{
	const uint8_t *p = Protocol_payload(message);
	uint64_t size = Protocol_payloadLength(message);
	uint32_t address = Protocol_address(message);
	// The 17 bytes hold the endpoint word, the total length at 5 and the packet count at 13;
	// 12-byte descriptors follow, then any OUT data.
	if (size < 17)
	{
		logMalformed("isochronous", message, connectionId);
		answerNow(connectionId, message, 37, ISO_FIXED, 0, -EINVAL);
		return;
	}
	uint32_t endpoint = Protocol_getU32(p) & 0xFF;
	uint32_t total = Protocol_getU32(p + 5);
	uint32_t count = Protocol_getU32(p + 13);
	bool in = (endpoint & 0x80) != 0;
	uint64_t descriptors = 12ull * count;
	// Decided before the loop, which reads descriptors only while this holds; otherwise a large
	// count would run past the payload.
	bool valid = 17 + descriptors <= size;
	uint64_t sum = 0;
	for (uint32_t i = 0; valid && i < count; ++i)
		sum += Protocol_getU32(p + 17 + 12ull * i);
	// The packet lengths must add up to the total, as the data buffer is sized by total alone. Two
	// OUT packets of 192 bytes need total 384 and a payload of at least 17 + 24 + 384 = 425 bytes.
	valid = valid && sum == total && (in || 17 + descriptors + total <= size);
	// The reply returns the descriptors as well: the same two packets give 12 + 24 + 384 = 420
	// bytes for IN and 36 for OUT.
	uint64_t replySize = ISO_FIXED + descriptors + (in ? total : 0);
	if (!valid || MSG_HEADER_SIZE + replySize > MSG_MAX_SIZE)
	{
		logMalformed("isochronous", message, connectionId);
		answerNow(connectionId, message, 37, ISO_FIXED, 0, -EINVAL);
		return;
	}
	if (!DeviceManager_holdsBinding(address, connectionId))
	{
		answerNow(connectionId, message, 37, ISO_FIXED, 0, -19);
		return;
	}
	// Without packets there is nothing to submit, and calloc of zero elements may return null,
	// which would look like a failed allocation below. Validation has already forced total to 0.
	if (count == 0)
	{
		answerNow(connectionId, message, 37, ISO_FIXED, 0, 0);
		return;
	}
	uint8_t *reply = Protocol_allocReply(37, message, static_cast<uint32_t>(replySize));
	auto *packets = static_cast<usbdevfs_iso_packet_desc *>(calloc(count, sizeof(usbdevfs_iso_packet_desc)));
	uint8_t *outCopy = !in && total ? static_cast<uint8_t *>(malloc(total)) : nullptr;
	if (!reply || !packets || (!in && total && !outCopy))
	{
		Log_print(KMUSB_LOG_ERR, "Error %d allocating an isochronous transfer of %u bytes", ENOMEM, total);
		Protocol_freeMessage(reply);
		free(packets);
		free(outCopy);
		answerNow(connectionId, message, 37, ISO_FIXED, 0, -ENOMEM);
		return;
	}
	uint8_t *payload = Protocol_payload(reply);
	// The descriptors are copied into the reply first, and the submit call gets their address
	// there.
	memcpy(payload + ISO_FIXED, p + 17, descriptors);
	for (uint32_t i = 0; i < count; ++i)
		packets[i].length = Protocol_getU32(p + 17 + 12ull * i);
	if (outCopy)
		memcpy(outCopy, p + 17 + descriptors, total);
	// The descriptors count as part of the fixed bytes, so IN data begins right behind the last
	// one.
	TransferReply *context = newReply(connectionId, reply, in, static_cast<uint32_t>(ISO_FIXED + descriptors),
		in ? total : 0);
	context->outCopy = outCopy;
	Usbfs_submitIso(address, endpoint, count, total, outCopy, in ? payload + ISO_FIXED + descriptors : nullptr,
		payload + ISO_FIXED, packets, context, connectionId, completeIso);
	// The packet array is scratch for the submit call and not part of the record, so the device
	// side must not keep a pointer to it.
	free(packets);
}

void completeHubStatus(int result, void *userData)
{
	auto *context = static_cast<TransferReply *>(userData);
	uint8_t *payload = Protocol_payload(context->reply);
	Protocol_putU32(payload, static_cast<uint32_t>(result));
	Protocol_putU16(payload + 4, context->statusWord);
	TCPServer_queueMessage(context->connectionId, context->reply);
	free(context);
}

void onHubPortStatus(uint16_t connectionId, const uint8_t *message, uint8_t)
{
	uint8_t *reply = Protocol_allocReply(21, message, HUB_STATUS_SIZE);
	if (!reply)
		return;
	TransferReply *context = newReply(connectionId, reply, false, HUB_STATUS_SIZE, 0);
	DeviceManager_runHubPortStatus(Protocol_address(message), &context->statusWord, completeHubStatus, context);
}

void completeHubResult(int result, void *userData)
{
	auto *context = static_cast<TransferReply *>(userData);
	// The result is both status and byte count: a class IN request returning 4 sends 4 + 4 = 8
	// bytes, while port power, not being IN, sends just the 4 fixed ones.
	Protocol_putU32(Protocol_payload(context->reply), static_cast<uint32_t>(result));
	sendReply(context, result, result);
}

void onHubPortPower(uint16_t connectionId, const uint8_t *message, uint8_t)
{
	uint32_t address = Protocol_address(message);
	// All four bytes are required although only the first is read: nonzero switches the port on.
	if (Protocol_payloadLength(message) < 4)
	{
		logMalformed("hub port power", message, connectionId);
		answerNow(connectionId, message, 49, HUB_RESULT_SIZE, 0, -EINVAL);
		return;
	}
	if (!DeviceManager_holdsBinding(address, connectionId))
	{
		answerNow(connectionId, message, 49, HUB_RESULT_SIZE, 0, -19);
		return;
	}
	uint8_t *reply = Protocol_allocReply(49, message, HUB_RESULT_SIZE);
	if (!reply)
		return;
	TransferReply *context = newReply(connectionId, reply, false, HUB_RESULT_SIZE, 0);
	DeviceManager_runHubPortPower(address, Protocol_payload(message)[0] != 0, completeHubResult, context);
}

void onHubClassRequest(uint16_t connectionId, const uint8_t *message, uint8_t)
{
	const uint8_t *p = Protocol_payload(message);
	uint64_t size = Protocol_payloadLength(message);
	uint32_t address = Protocol_address(message);
	// These two fields are read ahead of the size check, so each tests for the 8 setup bytes
	// itself and falls back to 0 or false.
	uint16_t length = size >= 8 ? Protocol_getU16(p + 6) : 0;
	bool in = size >= 8 && (p[0] & 0x80) != 0;
	if (size < 8 || (!in && 8 + static_cast<uint64_t>(length) > size))
	{
		logMalformed("hub class", message, connectionId);
		answerNow(connectionId, message, 60, HUB_RESULT_SIZE, 0, -EINVAL);
		return;
	}
	if (!DeviceManager_holdsBinding(address, connectionId))
	{
		answerNow(connectionId, message, 60, HUB_RESULT_SIZE, 0, -19);
		return;
	}
	uint32_t room = in ? length : 0;
	uint8_t *reply = Protocol_allocReply(60, message, HUB_RESULT_SIZE + room);
	if (!reply)
		return;
	TransferReply *context = newReply(connectionId, reply, in, HUB_RESULT_SIZE, room);
	DeviceManager_runHubClassRequest(address, p[0], p[1], Protocol_getU16(p + 2), Protocol_getU16(p + 4), length,
		in ? nullptr : p + 8, in ? Protocol_payload(reply) + HUB_RESULT_SIZE : nullptr, completeHubResult, context);
}
} // namespace

void Protocol_initUsb(ProtocolHandler *handlers)
{
	// The index is the request type. Each handler writes its reply type as a literal one higher,
	// such as 13 answered by 14, so both must change together.
	handlers[13] = onControl;
	handlers[18] = onBulk;
	handlers[20] = onHubPortStatus;
	handlers[36] = onIso;
	handlers[48] = onHubPortPower;
	handlers[59] = onHubClassRequest;
}
