#pragma once
// Function pointers bound by name at run time from one shared library. Each CDynamicFunc
// registers itself with a list when it is constructed (static initialisation); the list
// binds all of them with InitFunctions and unbinds them with a matching Shutdown. Calls
// go through the object as if it were the function. Main thread only.
#include "foundation/interface.h"

class IDynamicFunction
{
public:
	// Looks the function up; true when found or when it is optional.
	virtual bool Init(CSysModule *pModule) = 0;
	virtual void Release() = 0;
	virtual void SetNextPointer(IDynamicFunction *pNext) = 0;
	virtual IDynamicFunction *GetNextPointer() = 0;

protected:
	~IDynamicFunction() = default;
};

class CDynamicFunctionList
{
public:
	CDynamicFunctionList() : m_pHead(nullptr), m_pModule(nullptr), m_nRefCount(0), m_bBound(false) {}
	CDynamicFunctionList(const CDynamicFunctionList &) = delete;
	CDynamicFunctionList &operator=(const CDynamicFunctionList &) = delete;

	// Links the function in front of the chain.
	void RegisterDynamicFunction(IDynamicFunction *pFunction);
	// Loads the module and binds every function; true when all required ones were found.
	// Counted: a later call while loaded binds nothing and returns the first call's result.
	bool InitFunctions(const char *pszModuleName);
	// Matches one InitFunctions; the last one unbinds and unloads.
	void Shutdown();

	// The most recently registered function; the chain runs in reverse order of registration.
	IDynamicFunction *GetHead() const { return m_pHead; }
	bool BLoaded() const { return m_pModule != nullptr; }

private:
	IDynamicFunction *m_pHead;
	CSysModule *m_pModule;
	int m_nRefCount;
	bool m_bBound;
};

// Unbinds and unloads when destroyed at exit.
class CDynamicFunctionListUnloadOnDestruct : public CDynamicFunctionList
{
public:
	~CDynamicFunctionListUnloadOnDestruct() { Shutdown(); }
};

template <class FunctionPtr>
class CDynamicFunc final : public IDynamicFunction
{
public:
	CDynamicFunc(CDynamicFunctionList &list, const char *pchName, bool bOptional = false)
		: m_pfn(nullptr), m_pchName(pchName), m_pNext(nullptr), m_bOptional(bOptional)
	{
		list.RegisterDynamicFunction(this);
	}

	bool Init(CSysModule *pModule) override
	{
		m_pfn = reinterpret_cast<FunctionPtr>(Sys_GetProcAddress(pModule, m_pchName));
		return m_bOptional || m_pfn != nullptr;
	}
	void Release() override { m_pfn = nullptr; }
	void SetNextPointer(IDynamicFunction *pNext) override { m_pNext = pNext; }
	IDynamicFunction *GetNextPointer() override { return m_pNext; }

	// Called like the function itself.
	operator FunctionPtr &() { return m_pfn; }
	const char *GetName() const { return m_pchName; }
	bool BBound() const { return m_pfn != nullptr; }

private:
	FunctionPtr m_pfn;
	const char *m_pchName;
	IDynamicFunction *m_pNext;
	bool m_bOptional;
};
