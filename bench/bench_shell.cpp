// The updater's download path: a 64 MiB resource from the loopback test server (its own
// process) into a temp file through CDownload (probe, ranged GET, partial file, rename),
// beside bare socket clients doing the same HEAD + GET and writing each read into a file,
// with a 16 KiB and with a 256 KiB buffer (the second reads like a command-line HTTP
// client). Each runs twice: over unshaped loopback, and with the server paced to a link
// rate (1 Gbit/s, the box's port), which is what a box meets. Peak RSS growth of ours,
// over every download of a run, shows that the body never sits in memory; CPU per download
// counts every thread of the process. At the end the ratios to the 16 KiB bare reader are
// printed, loopback and paced. The server runs beside the benchmark's CPUs, not on them.
#include "shell/download.h"
#include "testing/qt/qteventwait.h"

#include <QCoreApplication>
#include <QFile>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <sys/resource.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

namespace
{
constexpr qint64 k_nBlobSize = 64ll * 1024 * 1024;
constexpr int k_nMaxChunk = 256 * 1024;
// 1 Gbit/s in bytes a second.
constexpr qint64 k_nLinkRate = 125000000;

struct Server_t
{
	QTemporaryDir dir;
	QProcess process;
	quint16 nPort = 0;

	bool BStart(qint64 nRate)
	{
		const QString sPortFile = dir.filePath("port");
		process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
		QStringList args = {"--port-file", sPortFile, "--blob", "/blob=" + QString::number(k_nBlobSize)};
		if (nRate > 0)
			args << "--rate" << QString::number(nRate);
		// The server stands for another machine: it runs on the CPUs this benchmark was not
		// given (every CPU when it was given all), so a benchmark pinned to the box's two
		// cores, with busy loops on them, measures the box and not the server. The child
		// takes the starting thread's CPU set.
		cpu_set_t own;
		CPU_ZERO(&own);
		const bool bPinned = sched_getaffinity(0, sizeof(own), &own) == 0;
		if (bPinned)
		{
			cpu_set_t others;
			CPU_ZERO(&others);
			for (int nCpu = 0; nCpu < get_nprocs_conf() && nCpu < CPU_SETSIZE; ++nCpu)
				if (!CPU_ISSET(nCpu, &own))
					CPU_SET(nCpu, &others);
			if (CPU_COUNT(&others) > 0)
				sched_setaffinity(0, sizeof(others), &others);
		}
		process.start(PONTIS_HTTPTESTSERVER, args);
		const bool bStarted = process.waitForStarted(30000);
		if (bPinned)
			sched_setaffinity(0, sizeof(own), &own);
		if (!bStarted)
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

// One server process per rate (0: unpaced), started on first use.
std::map<qint64, Server_t *> g_mapServers;

quint16 ServerPort(qint64 nRate)
{
	Server_t *&pServer = g_mapServers[nRate];
	if (!pServer)
	{
		pServer = new Server_t;
		if (!pServer->BStart(nRate))
			fprintf(stderr, "bench_shell: test server (rate %lld) did not start\n", static_cast<long long>(nRate));
	}
	return pServer->nPort;
}

// Throughput of each run (bytes per second of wall time), by name, for the closing ratios.
std::map<std::string, double> g_mapThroughput;

struct Meter_t
{
	std::chrono::steady_clock::duration wall{};
	double flCpuSeconds = 0.0;
	std::chrono::steady_clock::time_point tStart;
	double flCpuStart = 0.0;

	static double CpuSeconds()
	{
		rusage usage{};
		getrusage(RUSAGE_SELF, &usage);
		return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
			double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
	}
	void Start()
	{
		flCpuStart = CpuSeconds();
		tStart = std::chrono::steady_clock::now();
	}
	void Stop()
	{
		wall += std::chrono::steady_clock::now() - tStart;
		flCpuSeconds += CpuSeconds() - flCpuStart;
	}
	void Report(benchmark::State &state, const std::string &sName) const
	{
		const double flWall = std::chrono::duration<double>(wall).count();
		if (state.iterations() == 0 || flWall <= 0.0)
			return;
		state.counters["cpu_ms_per_download"] = flCpuSeconds * 1000.0 / double(state.iterations());
		g_mapThroughput[sName] = double(state.iterations() * k_nBlobSize) / flWall;
	}
};

std::string RunName(const char *pszWhat, qint64 nRate)
{
	return std::string(pszWhat) + (nRate > 0 ? " paced" : " loopback");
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
	const int nChunk = int(state.range(0));
	const qint64 nRate = state.range(1);
	const quint16 nPort = ServerPort(nRate);
	QTemporaryDir dir;
	const std::string sFile = dir.filePath("blob").toStdString();
	Meter_t meter;
	for (auto _ : state)
	{
		meter.Start();
		if (BareRequest(nPort, "HEAD", -1, nChunk) < 0)
		{
			state.SkipWithError("HEAD failed");
			return;
		}
		int fd = open(sFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
		qint64 nBody = BareRequest(nPort, "GET", fd, nChunk);
		close(fd);
		meter.Stop();
		if (nBody != k_nBlobSize)
		{
			state.SkipWithError("short body");
			return;
		}
	}
	state.SetBytesProcessed(state.iterations() * k_nBlobSize);
	meter.Report(state, RunName(nChunk == 16384 ? "bare 16 KiB" : "bare 256 KiB", nRate));
}

// One download object for every run of the benchmark, so the peak covers them all.
struct Downloader_t
{
	QNetworkAccessManager nam;
	CDownload download{&nam};
	int nEnded = 0;
	bool bFailed = false;

	Downloader_t()
	{
		QObject::connect(&download, &CDownload::downloadComplete, [this] { ++nEnded; });
		QObject::connect(&download, &CDownload::downloadFailed, [this](QNetworkReply::NetworkError) { ++nEnded, bFailed = true; });
	}
};

void BM_CDownloadToFile(benchmark::State &state)
{
	const qint64 nRate = state.range(0);
	const quint16 nPort = ServerPort(nRate);
	static Downloader_t *s_pDownloader = new Downloader_t;
	// Per rate: the high-water mark at the first run's start.
	static std::map<qint64, qint64> s_mapHwmStartKiB;
	Downloader_t &d = *s_pDownloader;
	QTemporaryDir dir;
	const QString sFile = dir.filePath("blob");
	const QUrl url(QStringLiteral("http://127.0.0.1:%1/blob").arg(nPort));

	// Peak RSS is measured from before the first download at this rate: the kernel resets
	// the high-water mark to the current size on request.
	if (!s_mapHwmStartKiB.count(nRate))
	{
		std::ofstream clear("/proc/self/clear_refs");
		clear << "5";
		clear.close();
		s_mapHwmStartKiB[nRate] = ProcStatusKiB("VmHWM:");
	}
	Meter_t meter;
	for (auto _ : state)
	{
		state.PauseTiming();
		QFile::remove(sFile);
		const int nTarget = d.nEnded + 1;
		state.ResumeTiming();
		meter.Start();
		d.download.Download(url, sFile);
		if (!BRunEventsUntil([&] { return d.nEnded >= nTarget; }, 600000) || d.bFailed)
		{
			state.SkipWithError("download failed");
			return;
		}
		meter.Stop();
	}
	state.SetBytesProcessed(state.iterations() * k_nBlobSize);
	state.counters["peak_rss_growth_MiB"] = double(ProcStatusKiB("VmHWM:") - s_mapHwmStartKiB[nRate]) / 1024.0;
	meter.Report(state, RunName("CDownload", nRate));
}

void PrintRatios()
{
	for (const char *pszSetting : {" loopback", " paced"})
	{
		const double flBare = g_mapThroughput[std::string("bare 16 KiB") + pszSetting];
		const double flOurs = g_mapThroughput[std::string("CDownload") + pszSetting];
		if (flBare > 0.0 && flOurs > 0.0)
			printf("%-9s CDownload %.1f MB/s, bare 16 KiB reader %.1f MB/s: ratio %.2f\n", pszSetting + 1, flOurs / 1e6,
				flBare / 1e6, flOurs / flBare);
	}
}
} // namespace

// Anchor first, then ours: both read the same bytes from the same server in one run. Ours
// runs paced first: the allocator keeps what a run freed, so a later run's peak would
// start on top of the earlier run's heap.
BENCHMARK(BM_BareSocketToFile)
	->ArgNames({"chunk", "rate"})
	->Args({16384, 0})
	->Args({k_nMaxChunk, 0})
	->Args({16384, k_nLinkRate})
	->Unit(benchmark::kMillisecond)
	->UseRealTime()
	->MinTime(2.0);
BENCHMARK(BM_CDownloadToFile)->ArgName("rate")->Arg(k_nLinkRate)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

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
	PrintRatios();
	for (auto &server : g_mapServers)
		delete server.second; // stops the server process
	return 0;
}
