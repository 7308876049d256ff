/*
 * Checks loading, symbol lookup, load counting and unloading with a small real library. Results
 * are seen from two sides: the counts kept by the Sys_ functions, and BLoadedInProcess, which asks
 * the dynamic loader itself. Fixture tests must unload the test library again, because SetUp
 * requires that it is not in the process.
 */
#include "foundation/interface.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

static const char k_szModulePath[] = PONTIS_TEST_MODULE_PATH;

static bool BLoadedInProcess(const std::string &path)
{
	// RTLD_NOLOAD yields a handle only for a library that is already in the process, but that
	// handle is a reference too. Without the dlclose the probe itself would keep the library
	// loaded.
	void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
	if (h)
		dlclose(h);
	return h != nullptr;
}

static int CallModule(CSysModule *pModule)
{
	auto pfn = reinterpret_cast<int (*)()>(Sys_GetProcAddress(pModule, "PontisTestModuleValue"));
	return pfn ? pfn() : -1;
}

// Runs each test from a fresh temporary working folder and goes back afterwards.
class ModuleLoadTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// Saved before any step that can fail, because TearDown runs even after a fatal failure in
		// SetUp.
		m_oldCwd = fs::current_path();
		// mkdtemp writes the final name over the X characters, so this must be a writable array.
		char rgchTemplate[] = "/tmp/pontis_module_XXXXXX";
		ASSERT_NE(mkdtemp(rgchTemplate), nullptr);
		m_dir = rgchTemplate;
		fs::current_path(m_dir);
		ASSERT_FALSE(BLoadedInProcess(k_szModulePath));
	}
	void TearDown() override
	{
		// The process leaves the folder before it is deleted.
		fs::current_path(m_oldCwd);
		fs::remove_all(m_dir);
	}
	fs::path m_oldCwd, m_dir;
};

TEST_F(ModuleLoadTest, TwoLoadsCountTwoAndTwoUnloadsClose)
{
	// Counted from what is already listed, so the test does not depend on an empty list.
	const int32 nListed = Sys_GetLoadedModuleCount();
	CSysModule *p1 = Sys_LoadModule(k_szModulePath);
	ASSERT_NE(p1, nullptr);
	CSysModule *p2 = Sys_LoadModule(k_szModulePath);
	EXPECT_EQ(p1, p2);
	EXPECT_EQ(Sys_GetModuleLoadCount(p1), 2);
	// The second load raises the count of the existing entry and adds no new one.
	EXPECT_EQ(Sys_GetLoadedModuleCount(), nListed + 1);
	EXPECT_EQ(CallModule(p1), 4242);
	EXPECT_EQ(Sys_GetProcAddress(p1, "NoSuchSymbol"), nullptr);

	Sys_UnloadModule(p1);
	EXPECT_EQ(Sys_GetModuleLoadCount(p1), 1);
	EXPECT_TRUE(BLoadedInProcess(k_szModulePath));
	Sys_UnloadModule(p2);
	// After the last unload the old handle can still be asked about, and its count is 0.
	EXPECT_EQ(Sys_GetModuleLoadCount(p1), 0);
	EXPECT_EQ(Sys_GetLoadedModuleCount(), nListed);
	EXPECT_FALSE(BLoadedInProcess(k_szModulePath));
}

TEST_F(ModuleLoadTest, NoLoadFlagFindsOnlyLoadedLibrariesAndIsNotCounted)
{
	// Before any real load the lookup must fail and must not bring the library in.
	EXPECT_EQ(Sys_LoadModule(k_szModulePath, k_ESysLoadNoLoad), nullptr);
	EXPECT_FALSE(BLoadedInProcess(k_szModulePath));

	CSysModule *p = Sys_LoadModule(k_szModulePath);
	ASSERT_NE(p, nullptr);
	CSysModule *pFound = Sys_LoadModule(k_szModulePath, k_ESysLoadNoLoad);
	EXPECT_EQ(pFound, p);
	EXPECT_EQ(Sys_GetModuleLoadCount(p), 1);
	// The lookup holds no reference of its own: one unload of the real load frees the library.
	Sys_UnloadModule(p);
	EXPECT_FALSE(BLoadedInProcess(k_szModulePath));
}

TEST_F(ModuleLoadTest, NamesWithFolderResolveAgainstWorkingFolder)
{
	fs::create_directory(m_dir / "sub");
	fs::copy_file(k_szModulePath, m_dir / "sub" / "libpontiscopy.so");
	// A backslash counts as a folder separator. Each spelling has to reach the same file, which is
	// unloaded before the next one so that no load is answered by an earlier one.
	for (const char *pszName : {"sub/libpontiscopy.so", "./sub/libpontiscopy.so", "sub\\libpontiscopy.so"})
	{
		CSysModule *p = Sys_LoadModule(pszName);
		ASSERT_NE(p, nullptr) << pszName;
		EXPECT_EQ(CallModule(p), 4242) << pszName;
		Sys_UnloadModule(p);
		EXPECT_FALSE(BLoadedInProcess((m_dir / "sub" / "libpontiscopy.so").string())) << pszName;
	}
}

TEST_F(ModuleLoadTest, BareNameIsNotTakenFromWorkingFolder)
{
	// A library planted in the working folder must not be picked up by its bare name.
	fs::copy_file(k_szModulePath, m_dir / "libpontisplanted.so");
	EXPECT_EQ(Sys_LoadModule("libpontisplanted.so"), nullptr);
	EXPECT_FALSE(BLoadedInProcess((m_dir / "libpontisplanted.so").string()));
	CSysModule *p = Sys_LoadModule("./libpontisplanted.so"); // an explicit folder still works
	EXPECT_NE(p, nullptr);
	Sys_UnloadModule(p);
}

TEST_F(ModuleLoadTest, BareNameFindsAlreadyLoadedLibraryThroughLoader)
{
	// The foundation library links SDL2, so the loader has it already.
	void *hDirect = dlopen("libSDL2-2.0.so.0", RTLD_NOW);
	ASSERT_NE(hDirect, nullptr);
	CSysModule *p = Sys_LoadModule("libSDL2-2.0.so.0");
	// The module pointer is the loader's own handle, and the loader gives one handle per library,
	// so the two compare equal.
	EXPECT_EQ(static_cast<void *>(p), hDirect);
	EXPECT_NE(Sys_GetProcAddress(p, "SDL_GetVersion"), nullptr);
	Sys_UnloadModule(p);
	dlclose(hDirect);
}

TEST(ModuleLoad, BadArguments)
{
	EXPECT_EQ(Sys_LoadModule(nullptr), nullptr);
	EXPECT_EQ(Sys_LoadModule(""), nullptr);
	EXPECT_EQ(Sys_LoadModule("/no/such/folder/libnothing.so"), nullptr);
	// A path of 20001 characters must fail like any other bad name.
	EXPECT_EQ(Sys_LoadModule(std::string(20000, 'a').insert(0, "/").c_str()), nullptr);
	EXPECT_EQ(Sys_GetProcAddress(nullptr, "x"), nullptr);
	Sys_UnloadModule(nullptr);
}
