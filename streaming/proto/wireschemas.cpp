/*
 * Checks that the generated schema files are known to protobuf's descriptor pool, and passes
 * protobuf's log lines on to the program's own log functions by level. A file-level object
 * installs that log handler during static initialisation.
 */
#include "streaming/proto/wireschemas.h"

#include "foundation/dbg.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/logging.h>

const char *const g_rgpszWireSchemaFiles[3] = {
	"stream.proto",
	"korvamessages_hiddevices.proto",
	"korvamessages_remoteclient_discovery.proto",
};

bool BWireSchemasRegistered()
{
	const google::protobuf::DescriptorPool *pPool = google::protobuf::DescriptorPool::generated_pool();
	// The loop goes on after a miss, so one run logs each absent schema.
	bool bAll = true;
	for (const char *pszFile : g_rgpszWireSchemaFiles)
	{
		if (!pPool->FindFileByName(pszFile))
		{
			Error("Wire schema %s is not registered\n", pszFile);
			bAll = false;
		}
	}
	return bAll;
}

static void ProtobufLogHandler(google::protobuf::LogLevel eLevel, const char *pszFile, int nLine,
                               const std::string &sMessage)
{
	switch (eLevel)
	{
	case google::protobuf::LOGLEVEL_INFO:
		Log("[libprotobuf %s:%d] %s\n", pszFile, nLine, sMessage.c_str());
		break;
	case google::protobuf::LOGLEVEL_WARNING:
		Warning("[libprotobuf %s:%d] %s\n", pszFile, nLine, sMessage.c_str());
		break;
	// Takes errors and fatal messages; after a fatal one protobuf itself ends the program or
	// throws.
	default:
		Error("[libprotobuf %s:%d] %s\n", pszFile, nLine, sMessage.c_str());
		break;
	}
}

void InstallProtobufLogHandler()
{
	google::protobuf::SetLogHandler(&ProtobufLogHandler);
}

namespace {
struct CInstallProtobufLogHandler
{
	CInstallProtobufLogHandler() { InstallProtobufLogHandler(); }
} s_InstallProtobufLogHandler;
} // namespace
