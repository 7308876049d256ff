// Tiny library loaded at run time by the module-loading tests.
extern "C" __attribute__((visibility("default"))) int PontisTestModuleValue()
{
	return 4242;
}
