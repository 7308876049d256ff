#pragma once
// Operating-system layer of the platform SDK: started before the presentation engine.
#ifdef __cplusplus
extern "C" {
#endif

// Both return 0; the counts of start and stop are readable through pe_control.h.
int MV_OSAL_Init(void);
int MV_OSAL_Exit(void);

#ifdef __cplusplus
}
#endif
