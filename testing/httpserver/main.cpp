// httptestserver: the loopback test HTTP server as a program, for end-to-end runs and
// benchmarks. It serves the files of a folder and generated blobs until it is killed.
//   httptestserver [--port N] [--port-file FILE] [--dir DIR] [--blob /path=BYTES]...
//                  [--chunked /path=N]... [--rate BYTES_PER_SECOND]
// --chunked sends the body of a served path chunked, N bytes a chunk. --rate paces the
// bodies of all connections together as a link of that rate would.
#include "testing/httpserver/httptestserver.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QPair>
#include <QSaveFile>

#include <cstdio>

// Bytes that differ from position to position, so misplaced ranges show up.
static QByteArray PatternBytes(qint64 nSize)
{
	QByteArray bytes(nSize, Qt::Uninitialized);
	quint32 nState = 0x12345678u;
	for (int i = 0; i < int(nSize); ++i)
	{
		nState = nState * 1664525u + 1013904223u;
		bytes[int(i)] = char(nState >> 24);
	}
	return bytes;
}

int main(int argc, char **argv)
{
	QCoreApplication app(argc, argv);
	CHttpTestServer server;
	quint16 nPort = 0;
	QString sPortFile;
	// Applied once every path is known, so the option may come before the path's --blob.
	QList<QPair<QString, int>> listChunked;
	const QStringList args = app.arguments();
	for (int i = 1; i < args.size(); ++i)
	{
		const QString &sArg = args[i];
		const QString sValue = args.value(i + 1);
		if (sArg == "--port" && i + 1 < args.size())
			nPort = quint16(sValue.toUInt()), ++i;
		else if (sArg == "--port-file" && i + 1 < args.size())
			sPortFile = sValue, ++i;
		else if (sArg == "--dir" && i + 1 < args.size())
		{
			++i;
			QDir dir(sValue);
			QDirIterator it(sValue, QDir::Files, QDirIterator::Subdirectories);
			while (it.hasNext())
			{
				QString sPath = it.next();
				QFile file(sPath);
				if (!file.open(QIODevice::ReadOnly))
				{
					fprintf(stderr, "httptestserver: cannot read %s\n", qPrintable(sPath));
					return 1;
				}
				HttpTestResource_t resource;
				resource.m_body = file.readAll();
				server.SetResource("/" + dir.relativeFilePath(sPath), resource);
			}
		}
		else if (sArg == "--blob" && i + 1 < args.size())
		{
			++i;
			int nEq = sValue.lastIndexOf('=');
			bool bOk = false;
			qint64 nSize = nEq > 0 ? sValue.mid(nEq + 1).toLongLong(&bOk) : 0;
			if (!bOk || nSize < 0 || !sValue.startsWith('/'))
			{
				fprintf(stderr, "httptestserver: bad --blob %s\n", qPrintable(sValue));
				return 2;
			}
			HttpTestResource_t resource;
			resource.m_body = PatternBytes(nSize);
			server.SetResource(sValue.left(nEq), resource);
		}
		else if (sArg == "--chunked" && i + 1 < args.size())
		{
			++i;
			int nEq = sValue.lastIndexOf('=');
			bool bOk = false;
			int nChunk = nEq > 0 ? sValue.mid(nEq + 1).toInt(&bOk) : 0;
			if (!bOk || nChunk <= 0 || !sValue.startsWith('/'))
			{
				fprintf(stderr, "httptestserver: bad --chunked %s\n", qPrintable(sValue));
				return 2;
			}
			listChunked.append({sValue.left(nEq), nChunk});
		}
		else if (sArg == "--rate" && i + 1 < args.size())
		{
			++i;
			bool bOk = false;
			const qint64 nRate = sValue.toLongLong(&bOk);
			if (!bOk || nRate <= 0)
			{
				fprintf(stderr, "httptestserver: bad --rate %s\n", qPrintable(sValue));
				return 2;
			}
			server.SetRate(nRate);
		}
		else
		{
			fprintf(stderr, "usage: httptestserver [--port N] [--port-file FILE] [--dir DIR] [--blob /path=BYTES]... "
							"[--chunked /path=N]... [--rate BYTES_PER_SECOND]\n");
			return 2;
		}
	}
	for (const auto &chunked : listChunked)
	{
		HttpTestResource_t *pResource = server.Resource(chunked.first);
		if (!pResource)
		{
			fprintf(stderr, "httptestserver: --chunked %s: no such path\n", qPrintable(chunked.first));
			return 2;
		}
		pResource->m_nChunkSize = chunked.second;
	}
	if (!server.BListen(nPort))
	{
		fprintf(stderr, "httptestserver: cannot listen on 127.0.0.1:%u\n", nPort);
		return 1;
	}
	if (!sPortFile.isEmpty())
	{
		// Written whole and renamed, so a reader never sees half a number.
		QSaveFile file(sPortFile);
		if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray::number(server.Port()) + "\n") < 0 || !file.commit())
		{
			fprintf(stderr, "httptestserver: cannot write %s\n", qPrintable(sPortFile));
			return 1;
		}
	}
	printf("listening on 127.0.0.1:%u\n", server.Port());
	fflush(stdout);
	return app.exec();
}
