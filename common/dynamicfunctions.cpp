/*
 * Binds a chain of registered function objects to one loaded library and releases them when the
 * last user is done; functions must be registered before the load, since later InitFunctions calls
 * do not walk the chain again.
 */
#include "common/dynamicfunctions.h"

#include "foundation/dbg.h"

void CDynamicFunctionList::RegisterDynamicFunction(IDynamicFunction *pFunction)
{
	pFunction->SetNextPointer(m_pHead);
	m_pHead = pFunction;
}

bool CDynamicFunctionList::InitFunctions(const char *pszModuleName)
{
	// Counted before the load, so a failed call needs its Shutdown too.
	++m_nRefCount;
	// Bound once; reporting success again would hide a required function left null.
	if (m_pModule)
		return m_bBound;

	m_pModule = Sys_LoadModule(pszModuleName, k_ESysLoadDefault);
	Assert(m_pModule);
	if (!m_pModule)
		return false;

	bool bAllFound = true;
	for (IDynamicFunction *p = m_pHead; p; p = p->GetNextPointer())
	{
		if (!p->Init(m_pModule))
			bAllFound = false;
	}
	m_bBound = bAllFound;
	return bAllFound;
}

void CDynamicFunctionList::Shutdown()
{
	--m_nRefCount;
	if (m_nRefCount > 0)
		return;
	m_nRefCount = 0;
	for (IDynamicFunction *p = m_pHead; p; p = p->GetNextPointer())
		p->Release();
	Sys_UnloadModule(m_pModule);
	m_pModule = nullptr;
	m_bBound = false;
}
