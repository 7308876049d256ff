/*
 * Routes a received message to a handler chosen by its type byte, and builds the messages sent
 * back. Bind and unbind requests pass through a queue to one worker thread, so the dispatching
 * thread does not wait for them. Endpoint and reset operations carry a ready-made reply in an
 * OpContext, which the completion callback fills in and queues. Message pointers allocated here
 * point past room reserved for a frame header, so they must be released with Protocol_freeMessage.
 * Protocol_init has to succeed before anything is dispatched, since it creates the handler table
 * and the queue.
 */
#include "usbserver/protocol.h"

#include "usbserver/devicemanager.h"
#include "usbserver/log.h"
#include "usbserver/synclist.h"
#include "usbserver/tcpserver.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <thread>

namespace
{
// Indexed by message type 0 to 254; a null entry marks a type without a handler.
ProtocolHandler s_handlers[255];
SyncList *s_bindQueue = nullptr;
std::thread s_bindWorker;
std::mutex s_pendingMutex;
std::condition_variable s_pendingCv;
// Requests queued or still being processed, guarded by s_pendingMutex; Protocol_waitIdle waits for
// it to reach 0.
int s_bindPending = 0;

struct BindRequest
{
	uint16_t connectionId;
	uint32_t address;
	uint8_t operation; // 1 bind, 0 unbind
};

// Carries out the requests one after another on a single thread, so two binds from this queue
// cannot overlap. A bind for an address that is already bound is dropped.
void bindUnbindProcessingThread()
{
	for (;;)
	{
		// A null item is the stop mark appended by Protocol_shutdown.
		auto *request = static_cast<BindRequest *>(SyncList_pop(s_bindQueue));
		if (!request)
			break;
		if (request->operation == 0)
			DeviceManager_unbindRequest(request->connectionId, request->address);
		else if (!DeviceManager_isBound(request->address))
			DeviceManager_bind(request->connectionId, request->address);
		free(request);
		// Taken only after the device work is done, so handlers can count new requests while a
		// slow bind runs. The count drops last, so zero means the work itself has finished.
		std::lock_guard<std::mutex> lock(s_pendingMutex);
		--s_bindPending;
		s_pendingCv.notify_all();
	}
}

void queueReply(uint16_t connectionId, uint8_t *reply)
{
	if (reply)
		TCPServer_queueMessage(connectionId, reply);
}

// Answers requests that need no payload: type 2 gets 17 and type 33 gets 34 with 12 zero bytes,
// both repeating the request's header words. Type 10 gets 11, whose header words stay zero.
void onEmptyRequest(uint16_t connectionId, const uint8_t *message, uint8_t type)
{
	switch (type)
	{
	case 2: queueReply(connectionId, Protocol_allocReply(17, message, 0)); break;
	case 10: queueReply(connectionId, Protocol_allocMessage(11, 0)); break;
	case 33: queueReply(connectionId, Protocol_allocReply(34, message, 12)); break;
	default: break;
	}
}

void onIgnored(uint16_t, const uint8_t *, uint8_t)
{
}

void onKeepAlive(uint16_t connectionId, const uint8_t *, uint8_t)
{
	TCPServer_touch(connectionId);
}

void onDeviceList(uint16_t connectionId, const uint8_t *message, uint8_t)
{
	DeviceManager_sendAllDeviceInfo(connectionId, message);
}

// A prepared reply waiting for a device operation; its i32 result is the payload's first word.
struct OpContext
{
	uint16_t connectionId;
	uint8_t *reply;
	uint32_t address;
	uint32_t endpoint;
};

// Ends an operation: stores the status, hands the reply to the connection's queue and frees the
// context. It must run exactly once per context. A negative status travels as its two's
// complement, so -19 is sent as 0xFFFFFFED.
void completeOp(int status, void *userData)
{
	auto *context = static_cast<OpContext *>(userData);
	Protocol_putU32(Protocol_payload(context->reply), static_cast<uint32_t>(status));
	TCPServer_queueMessage(context->connectionId, context->reply);
	free(context);
}

// Null when the request is answered already: only the connection holding the device's
// binding may act on it; others get -19.
OpContext *newOpContext(uint16_t connectionId, const uint8_t *message, uint8_t replyType)
{
	uint8_t *reply = Protocol_allocReply(replyType, message, 4);
	if (!reply)
		return nullptr;
	auto *context = static_cast<OpContext *>(calloc(1, sizeof(OpContext)));
	context->connectionId = connectionId;
	context->reply = reply;
	context->address = Protocol_address(message);
	if (!DeviceManager_holdsBinding(context->address, connectionId))
	{
		completeOp(-19, context);
		return nullptr;
	}
	return context;
}

// Serves types 26, 28 and 30, whose replies are the type plus one: 27, 29 and 31. The payload's
// first word is the endpoint, so its length is checked before it is read.
void onEndpointOperation(uint16_t connectionId, const uint8_t *message, uint8_t type)
{
	if (!Protocol_payloadAtLeast(message, 4))
		return;
	uint32_t endpoint = Protocol_getU32(Protocol_payload(message));
	OpContext *context = newOpContext(connectionId, message, static_cast<uint8_t>(type + 1));
	if (!context)
		return;
	if (type == 26)
		DeviceManager_queueClearHalt(context->address, endpoint, completeOp, context);
	else if (type == 28)
		DeviceManager_queueResetEndpoint(context->address, endpoint, completeOp, context);
	else
		DeviceManager_queueAbortEndpoint(context->address, endpoint, completeOp, context);
}

void onResetDevice(uint16_t connectionId, const uint8_t *message, uint8_t)
{
	if (OpContext *context = newOpContext(connectionId, message, 23))
		DeviceManager_queueReset(context->address, completeOp, context);
}

// The payload is one byte passed on as is, a count byte, then count setting bytes. The first
// length check makes the count readable, the second covers the settings: a count of 3 needs 5
// bytes. Counts above 16 are dropped without a reply.
void onResetWithConfiguration(uint16_t connectionId, const uint8_t *message, uint8_t)
{
	if (!Protocol_payloadAtLeast(message, 2))
		return;
	const uint8_t *payload = Protocol_payload(message);
	uint8_t count = payload[1];
	if (count > 16 || !Protocol_payloadAtLeast(message, 2u + count))
	{
		Log_print(KMUSB_LOG_WARNING, "Warning, dropped a reset with %u alternate settings", count);
		return;
	}
	if (OpContext *context = newOpContext(connectionId, message, 23))
		DeviceManager_queueResetAndConfigure(context->address, payload[0], count, payload + 2, completeOp, context);
}

// Abort, clear halt and reset of one endpoint, each step queued by the one before; answered 0.
void chainResetStep(int, void *userData);
// The chain steps ignore the status they receive, so a failed abort or clear does not stop the
// next step. The same context passes through all of them, and only the last step releases it.
void chainClearStep(int, void *userData)
{
	auto *context = static_cast<OpContext *>(userData);
	DeviceManager_queueResetEndpoint(context->address, context->endpoint, chainResetStep, context);
}
void chainAbortStep(int, void *userData)
{
	auto *context = static_cast<OpContext *>(userData);
	DeviceManager_queueClearHalt(context->address, context->endpoint, chainClearStep, context);
}
void chainResetStep(int, void *userData)
{
	completeOp(0, userData);
}

void onEndpointResetChain(uint16_t connectionId, const uint8_t *message, uint8_t)
{
	if (!Protocol_payloadAtLeast(message, 4))
		return;
	OpContext *context = newOpContext(connectionId, message, 32);
	if (!context)
		return;
	// Kept in the context because the later steps run from callbacks, without the request message.
	context->endpoint = Protocol_getU32(Protocol_payload(message));
	DeviceManager_queueAbortEndpoint(context->address, context->endpoint, chainAbortStep, context);
}

// Copies the fields it needs, so the queued request does not depend on the message afterwards.
// Type 25 binds; the other type registered for this handler, 35, unbinds.
void onBindOrUnbind(uint16_t connectionId, const uint8_t *message, uint8_t type)
{
	auto *request = static_cast<BindRequest *>(calloc(1, sizeof(BindRequest)));
	request->connectionId = connectionId;
	request->address = Protocol_address(message);
	request->operation = type == 25 ? 1 : 0;
	{
		std::lock_guard<std::mutex> lock(s_pendingMutex);
		// Counted before the append; otherwise the worker could finish and decrement first, and
		// Protocol_waitIdle could miss the request.
		++s_bindPending;
	}
	SyncList_append(s_bindQueue, request);
}
} // namespace

// Requests shorter than their layout are dropped rather than read past their end.
bool Protocol_payloadAtLeast(const uint8_t *message, uint32_t size)
{
	if (Protocol_payloadLength(message) >= size)
		return true;
	Log_print(KMUSB_LOG_WARNING, "Warning, dropped a message of type %d with a %u-byte payload", Protocol_type(message),
		Protocol_payloadLength(message));
	return false;
}

// Returns a zeroed message with type and length set, or null when the payload exceeds MSG_MAX_SIZE
// or memory runs out. The frame header room lies in front of the returned pointer.
uint8_t *Protocol_allocMessage(uint8_t type, uint32_t payloadLength)
{
	if (payloadLength > MSG_MAX_SIZE)
		return nullptr;
	auto *block = static_cast<uint8_t *>(calloc(1, FRAME_HEADER_SIZE + MSG_HEADER_SIZE + payloadLength));
	if (!block)
		return nullptr;
	uint8_t *message = block + FRAME_HEADER_SIZE;
	message[MSG_OFFSET_TYPE] = type;
	Protocol_putU32(message + MSG_OFFSET_LENGTH, payloadLength);
	return message;
}

// Copies the header words between MSG_OFFSET_WORDS and MSG_OFFSET_LENGTH from the request; the
// type and length stay those of the reply. A null request leaves the words zero.
uint8_t *Protocol_allocReply(uint8_t type, const uint8_t *request, uint32_t payloadLength)
{
	uint8_t *reply = Protocol_allocMessage(type, payloadLength);
	if (reply && request)
		memcpy(reply + MSG_OFFSET_WORDS, request + MSG_OFFSET_WORDS, MSG_OFFSET_LENGTH - MSG_OFFSET_WORDS);
	return reply;
}

// Like Protocol_allocReply, but clears only the headers and the first zeroed payload bytes. The
// room bytes after them are uninitialised, which saves clearing a large buffer, so the caller must
// fill them before sending.
uint8_t *Protocol_allocReplyRoom(uint8_t type, const uint8_t *request, uint32_t zeroed, uint32_t room)
{
	// Added in 64 bits because a 32-bit sum could wrap past the limit check: 0xFFFFFFFF plus 2
	// would become 1.
	uint64_t payloadLength = static_cast<uint64_t>(zeroed) + room;
	if (payloadLength > MSG_MAX_SIZE)
		return nullptr;
	size_t head = FRAME_HEADER_SIZE + MSG_HEADER_SIZE + zeroed;
	auto *block = static_cast<uint8_t *>(malloc(head + room));
	if (!block)
		return nullptr;
	memset(block, 0, head);
	uint8_t *message = block + FRAME_HEADER_SIZE;
	message[MSG_OFFSET_TYPE] = type;
	Protocol_putU32(message + MSG_OFFSET_LENGTH, static_cast<uint32_t>(payloadLength));
	if (request)
		memcpy(message + MSG_OFFSET_WORDS, request + MSG_OFFSET_WORDS, MSG_OFFSET_LENGTH - MSG_OFFSET_WORDS);
	return message;
}

// Steps back over the frame header room to the start of the allocated block. Only pointers from
// the allocation and copy functions here fit; null is ignored.
void Protocol_freeMessage(uint8_t *message)
{
	if (message)
		free(message - FRAME_HEADER_SIZE);
}

uint8_t *Protocol_copyMessage(const uint8_t *message)
{
	if (!message)
		return nullptr;
	// Received messages have no frame header room in front: copy the message alone; the
	// sender writes the frame header.
	size_t size = MSG_HEADER_SIZE + Protocol_payloadLength(message);
	auto *block = static_cast<uint8_t *>(calloc(1, FRAME_HEADER_SIZE + size));
	if (!block)
		return nullptr;
	memcpy(block + FRAME_HEADER_SIZE, message, size);
	return block + FRAME_HEADER_SIZE;
}

uint8_t *Protocol_buildPing()
{
	uint8_t *ping = Protocol_allocMessage(12, 4);
	if (ping)
		Protocol_putU32(Protocol_payload(ping), static_cast<uint32_t>(time(nullptr)));
	return ping;
}

// Clears the table before filling it, so a repeated start keeps no old entries. The admin and USB
// parts receive the table last and can add or replace handlers. Returns false when the worker
// thread cannot be started.
bool Protocol_init()
{
	for (auto &handler : s_handlers)
		handler = nullptr;
	Protocol_initInfo();
	s_handlers[0] = Protocol_onHello;
	s_handlers[2] = onEmptyRequest;
	s_handlers[9] = onDeviceList;
	s_handlers[10] = onEmptyRequest;
	s_handlers[15] = onKeepAlive;
	s_handlers[22] = onResetDevice;
	s_handlers[25] = onBindOrUnbind;
	s_handlers[26] = onEndpointOperation;
	s_handlers[28] = onEndpointOperation;
	s_handlers[30] = onEndpointOperation;
	s_handlers[50] = onEndpointResetChain;
	s_handlers[51] = onResetWithConfiguration;
	s_handlers[33] = onEmptyRequest;
	s_handlers[35] = onBindOrUnbind;
	s_handlers[40] = Protocol_onServerRename;
	s_handlers[42] = Protocol_onNicknameChange;
	s_handlers[68] = onIgnored;
	Protocol_initAdmin(s_handlers);
	Protocol_initUsb(s_handlers);
	s_bindQueue = SyncList_create();
	try
	{
		s_bindWorker = std::thread(bindUnbindProcessingThread);
	}
	catch (const std::system_error &error)
	{
		int code = error.code().value();
		Log_print(KMUSB_LOG_ERR, "Failed to create bindUnbindProcessingThread due to error %d (%s)", code,
			strerror(code));
		SyncList_destroy(s_bindQueue);
		// A null queue makes a later Protocol_shutdown return at once, so the info part is not
		// shut down twice.
		s_bindQueue = nullptr;
		Protocol_shutdownInfo();
		return false;
	}
	return true;
}

// Does nothing if there is no queue, so it may follow a failed Protocol_init or an earlier
// shutdown. The worker is joined before the queue is cleared and destroyed, because it pops from
// that queue.
void Protocol_shutdown()
{
	if (!s_bindQueue)
		return;
	Protocol_shutdownInfo();
	SyncList_append(s_bindQueue, nullptr);
	if (s_bindWorker.joinable())
		s_bindWorker.join();
	SyncList_clear(s_bindQueue, SyncList_freeItem, nullptr);
	SyncList_destroy(s_bindQueue);
	s_bindQueue = nullptr;
}

// Waits for the bind queue first, then for the other workers. The lock is released in between,
// since the bind worker needs it to report progress.
void Protocol_waitIdle()
{
	{
		std::unique_lock<std::mutex> lock(s_pendingMutex);
		s_pendingCv.wait(lock, [] { return s_bindPending == 0; });
	}
	Protocol_waitWorkers();
}

void Protocol_dispatch(uint16_t connectionId, const uint8_t *message)
{
	uint8_t type = Protocol_type(message);
	// The table has 255 entries, so type 255 has no slot and must be caught before indexing.
	ProtocolHandler handler = type < 255 ? s_handlers[type] : nullptr;
	if (!handler)
	{
		Log_print(KMUSB_LOG_WARNING, "Warning, this server has received an unknown message of type %d", type);
		return;
	}
	handler(connectionId, message, type);
}
