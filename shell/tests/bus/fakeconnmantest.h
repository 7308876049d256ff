#pragma once
// Tests against the fake connection manager on a private system bus: one bus for the suite,
// one fake per test, driven by command lines and read back through its report lines while
// the Qt event loop keeps running.
#include "shell/tests/shelltestsupport.h"
#include "testing/pipedchild.h"
#include "testing/privatebus.h"
#include "testing/qt/qteventwait.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

class CFakeConnmanTest : public CPrivateBusTest
{
protected:
	void TearDown() override { m_fake.Stop(); }

	bool BStartFake()
	{
		m_vecLines.clear();
		return m_fake.BStart({"/usr/bin/python3", FakeConnmanScript()}) && BWaitLine("ready");
	}

	// Reads the fake's report lines while the Qt loop keeps running, until one starts
	// with the prefix (lines already read count too).
	bool BWaitLine(const std::string &prefix, std::string *pLine = nullptr)
	{
		size_t nChecked = 0;
		return BRunEventsUntil([&] {
			std::string line;
			while (m_fake.BReadLine(&line, 1))
				m_vecLines.push_back(line);
			for (; nChecked < m_vecLines.size(); ++nChecked)
			{
				if (m_vecLines[nChecked].rfind(prefix, 0) == 0)
				{
					if (pLine)
						*pLine = m_vecLines[nChecked];
					m_vecLines.erase(m_vecLines.begin() + long(nChecked));
					return true;
				}
			}
			return false;
		});
	}

	bool BCommand(const std::string &command)
	{
		return m_fake.BWriteLine(command) && BWaitLine("done " + command);
	}

	bool BSawLine(const std::string &prefix) const
	{
		for (const std::string &line : m_vecLines)
			if (line.rfind(prefix, 0) == 0)
				return true;
		return false;
	}

	CPipedChild m_fake;
	std::vector<std::string> m_vecLines;
};
