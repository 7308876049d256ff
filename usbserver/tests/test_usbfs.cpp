// The URB sizes chosen from the kernel's release text.
#include "usbserver/tests/kmusbtest.h"
#include "usbserver/usbfs.h"

namespace
{
// Large URBs start at 3.3: 3.2.0 still gets the small sizes. A release that is missing, empty or
// lacks a minor number also falls back to the small sizes, each with its own warning.
TEST(KmusbUrbSize, ChosenFromTheKernelRelease)
{
	struct
	{
		const char *release; // null: no file
		uint32_t bulk;
		uint32_t iso;
		const char *line;
	} cases[] = {
		{"4.9.0-pontis\n", 9437184, 9437184, "Using large URB's"},
		{"3.3.0\n", 9437184, 9437184, "Using large URB's"},
		{"3.2.0\n", 16384, 196608, "Using small URB's"},
		{"2.6.39\n", 16384, 196608, "Using small URB's"},
		{"4\n", 16384, 196608, "Warning, failed quering minor linux version '4', defaulting to small URB sizes"},
		{"", 16384, 196608, "Warning, failed quering major linux version '', defaulting to small URB sizes"},
		{nullptr, 16384, 196608, "Warning, failed quering oslrease for the linux version, defaulting to small URB sizes"},
	};
	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.release ? c.release : "(no file)");
		kmusbtest::TempDir root;
		kmusbtest::ScopedRoot scoped(root.Path());
		kmusbtest::LogLines log;
		// A null release leaves the file out, which must be told apart from an empty file.
		if (c.release)
			root.Write("proc/sys/kernel/osrelease", c.release);
		Usbfs_chooseUrbSize();
		EXPECT_EQ(Usbfs_bulkUrbSize(), c.bulk);
		EXPECT_EQ(Usbfs_isoUrbSize(), c.iso);
		EXPECT_TRUE(log.Contains(c.line)) << log.Dump();
		// The expected warnings are the lines that begin with W; the plain size messages begin
		// with U and are logged as information.
		int expectedLevel = c.line[0] == 'W' ? KMUSB_LOG_WARNING : KMUSB_LOG_INFO;
		EXPECT_EQ(log.LevelOf(c.line), expectedLevel);
	}
}
} // namespace
