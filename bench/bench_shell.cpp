// The updater's download path: a 64 MiB resource from the loopback test server (its own
// process) into a temp file through CDownload (probe, ranged GET, partial file, rename),
// beside bare socket clients doing the same HEAD + GET and writing each read into a file,
// with a 16 KiB and with a 256 KiB buffer (the second reads like a command-line HTTP
// client). Peak RSS growth of ours, over every download of the run, shows that the body
// never sits in memory.
#include "shell/download.h"
#include "testing/qt/qteventwait.h"

#include <QCoreApplication>
#include <QFile>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

namespace
{
constexpr qint64 k_nBlobSize = 64ll * 1024 * 1024;
constexpr int k_nMaxChunk = 256 * 1024;

struct Server_t
{
	QTemporaryDir dir;
	QProcess process;
	quint16 nPort = 0;

	bool BStart()
	{
		const QString sPortFile = dir.filePath("port");
		process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
		process.start(PONTIS_HTTPTESTSERVER, {"--port-file", sPortFile, "--blob", "/blob=" + QString::number(k_nBlobSize)});
		if (!process.waitForStarted(30000))
			return false;
		return BRunEventsUntil([&] {
			QFile file(sPortFile);
			if (file.open(QIODevice::ReadOnly))
				nPort = quint16(file.readAll().trimmed().toUInt());
			return nPort != 0 || process.state() == QProcess::NotRunning;
		}) && nPort != 0;
	}
	~Server_t()
	{
		process.kill();
		process.waitForFinished(30000);
	}
};

Server_t *g_pServer = nullptr;

Server_t &Server()
{
	if (!g_pServer)
	{
		g_pServer = new Server_t;
		if (!g_pServer->BStart())
			fprintf(stderr, "bench_shell: test server did not start\n");
	}
	return *g_pServer;
}

void QuietDebug(QtMsgType eType, const QMessageLogContext &, const QString &sMessage)
{
	if (eType != QtDebugMsg)
		fprintf(stderr, "%s\n", qPrintable(sMessage));
}

qint64 ProcStatusKiB(const char *pszField)
{
	std::ifstream status("/proc/self/status");
	std::string line;
	while (std::getline(status, line))
		if (line.rfind(pszField, 0) == 0)
			return std::stoll(line.substr(strlen(pszField) + 1));
	return -1;
}

// Bare client: one request on a fresh connection, reads of up to nChunk bytes, headers
// skipped, body into fd (or dropped).
qint64 BareRequest(quint16 nPort, const char *pszMethod, int fd, int nChunk)
{
	int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_port = htons(nPort);
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (s < 0 || connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)
	{
		if (s >= 0)
			close(s);
		return -1;
	}
	std::string request = std::string(pszMethod) + " /blob HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
	if (send(s, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
	{
		close(s);
		return -1;
	}
	static char s_buf[k_nMaxChunk];
	std::string head;
	qint64 nBody = 0;
	bool bInBody = false;
	for (;;)
	{
		ssize_t n = recv(s, s_buf, size_t(nChunk), 0);
		if (n <= 0)
			break;
		const char *p = s_buf;
		if (!bInBody)
		{
			head.append(s_buf, size_t(n));
			size_t nEnd = head.find("\r\n\r\n");
			if (nEnd == std::string::npos)
				continue;
			bInBody = true;
			p = s_buf + (n - (head.size() - nEnd - 4));
			n = ssize_t(head.size() - nEnd - 4);
		}
		if (n > 0 && fd >= 0 && write(fd, p, size_t(n)) != n)
		{
			nBody = -1;
			break;
		}
		nBody += n;
	}
	close(s);
	return nBody;
}

void BM_BareSocketToFile(benchmark::State &state)
{
	const quint16 nPort = Server().nPort;
	const int nChunk = int(state.range(0));
	QTemporaryDir dir;
	const std::string sFile = dir.filePath("blob").toStdString();
	for (auto _ : state)
	{
		if (BareRequest(nPort, "HEAD", -1, nChunk) < 0)
		{
			state.SkipWithError("HEAD failed");
			return;
		}
		int fd = open(sFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
		qint64 nBody = BareRequest(nPort, "GET", fd, nChunk);
		close(fd);
		if (nBody != k_nBlobSize)
		{
			state.SkipWithError("short body");
			return;
		}
	}
	state.SetBytesProcessed(state.iterations() * k_nBlobSize);
}

// One download object for every run of the benchmark, so the peak covers them all.
struct Downloader_t
{
	QNetworkAccessManager nam;
	CDownload download{&nam};
	int nEnded = 0;
	bool bFailed = false;
	qint64 nHwmStartKiB = -1;

	Downloader_t()
	{
		QObject::connect(&download, &CDownload::downloadComplete, [this] { ++nEnded; });
		QObject::connect(&download, &CDownload::downloadFailed, [this](QNetworkReply::NetworkError) { ++nEnded, bFailed = true; });
	}
};

void BM_CDownloadToFile(benchmark::State &state)
{
	const quint16 nPort = Server().nPort;
	static Downloader_t *s_pDownloader = new Downloader_t;
	Downloader_t &d = *s_pDownloader;
	QTemporaryDir dir;
	const QString sFile = dir.filePath("blob");
	const QUrl url(QStringLiteral("http://127.0.0.1:%1/blob").arg(nPort));

	// Peak RSS is measured from before the first download: the kernel resets the
	// high-water mark to the current size on request.
	if (d.nHwmStartKiB < 0)
	{
		std::ofstream clear("/proc/self/clear_refs");
		clear << "5";
		clear.close();
		d.nHwmStartKiB = ProcStatusKiB("VmHWM:");
	}
	for (auto _ : state)
	{
		state.PauseTiming();
		QFile::remove(sFile);
		const int nTarget = d.nEnded + 1;
		state.ResumeTiming();
		d.download.Download(url, sFile);
		if (!BRunEventsUntil([&] { return d.nEnded >= nTarget; }, 600000) || d.bFailed)
		{
			state.SkipWithError("download failed");
			return;
		}
	}
	state.SetBytesProcessed(state.iterations() * k_nBlobSize);
	state.counters["peak_rss_growth_MiB"] = double(ProcStatusKiB("VmHWM:") - d.nHwmStartKiB) / 1024.0;
}
} // namespace

// Anchor first, then ours: both read the same bytes from the same server in one run.
BENCHMARK(BM_BareSocketToFile)->Arg(16384)->Arg(k_nMaxChunk)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CDownloadToFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

int main(int argc, char **argv)
{
	QCoreApplication app(argc, argv);
	// As in the updater, which loads no Qt plugins.
	QCoreApplication::setLibraryPaths(QStringList());
	qInstallMessageHandler(&QuietDebug);
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	delete g_pServer; // stops the server process
	return 0;
}
