// The 'lmsd' streaming API table: 214 numbered slots installed into the
// host so that other modules call the library's routines by number.
// Inside the library the same routines are called directly.

#include <array>

#include "core/bandwidth_cache.h"
#include "core/endpoints.h"
#include "core/library.h"
#include "core/logs.h"
#include "core/lmsd_table.h"
#include "core/media_params.h"
#include "core/memory.h"
#include "core/pres_api.h"
#include "core/pres_notify.h"
#include "core/presentation.h"
#include "core/presenter.h"
#include "core/statistics.h"
#include "core/view_status.h"
#include "core/wait_policy.h"
#include "core/msgblock.h"
#include "core/text_encoding.h"
#include "core/transport_settings.h"
#include "core/user_agent.h"

namespace {

// Slots whose routine is not built yet: "not implemented", whatever the
// arguments (the routine reads none of them).
LMSErr LMSRoutineNotBuilt() { return kErrStreamNotImplemented; }

template <class F>
inline HostProcPtr Erase(F* f) {
  return reinterpret_cast<HostProcPtr>(f);
}

}  // namespace

#define LMSD_NOT_BUILT LMSRoutineNotBuilt

// Routines that exist.
#define LMSD_ADDR_LMSLibInit LMSLibInit
#define LMSD_ADDR_LMSLibRelease LMSLibRelease
#define LMSD_ADDR_LMSNewUniqueID LMSNewUniqueID
#define LMSD_ADDR_LMSSetKeyedValue LMSSetKeyedValue
#define LMSD_ADDR_LMSGetKeyedValue LMSGetKeyedValue
#define LMSD_ADDR_LMSStub155 LMSStub155
#define LMSD_ADDR_LMSStub156 LMSStub156
// Memory and pools.
#define LMSD_ADDR_LMSNewPtr LMSNewPtr
#define LMSD_ADDR_LMSNewHandle LMSNewHandle
#define LMSD_ADDR_LMSMemPoolAlloc LMSMemPoolAlloc
#define LMSD_ADDR_LMSMemPoolFree LMSMemPoolFree
#define LMSD_ADDR_LMSMemPoolSetInfo LMSMemPoolSetInfo
#define LMSD_ADDR_LMSMemPoolInfo LMSMemPoolInfo
// Message blocks.
#define LMSD_ADDR_MsgBlock_New MsgBlock_New
#define LMSD_ADDR_MsgBlock_FreeChain MsgBlock_FreeChain
#define LMSD_ADDR_MsgBlock_DupChain MsgBlock_DupChain
#define LMSD_ADDR_MsgBlock_CopyChain MsgBlock_CopyChain
#define LMSD_ADDR_MsgBlock_CoalesceChain MsgBlock_CoalesceChain
#define LMSD_ADDR_MsgBlock_ChainLength MsgBlock_ChainLength
#define LMSD_ADDR_MsgBlock_Alloc MsgBlock_Alloc
#define LMSD_ADDR_MsgBlock_CopyChainMode MsgBlock_CopyChainMode
#define LMSD_ADDR_MsgBlock_GetBuffer MsgBlock_GetBuffer
// Endpoints and routing.
#define LMSD_ADDR_LMSNewEndpoints LMSNewEndpoints
#define LMSD_ADDR_LMSDisposeEndpoint LMSDisposeEndpoint
#define LMSD_ADDR_LMSInsertEndpointPair LMSInsertEndpointPair
#define LMSD_ADDR_LMSRemoveEndpointOwner LMSRemoveEndpointOwner
#define LMSD_ADDR_LMSSendToPeer LMSSendToPeer
#define LMSD_ADDR_LMSSendToGroup LMSSendToGroup
#define LMSD_ADDR_LMSSendControlToPeer LMSSendControlToPeer
#define LMSD_ADDR_LMSSendControlToGroup LMSSendControlToGroup
#define LMSD_ADDR_LMSGetNextEndpoint LMSGetNextEndpoint
#define LMSD_ADDR_LMSSetEndpointRefCon LMSSetEndpointRefCon
#define LMSD_ADDR_LMSGetEndpointRefCon LMSGetEndpointRefCon
#define LMSD_ADDR_LMSGetPeerEndpointInfo LMSGetPeerEndpointInfo
#define LMSD_ADDR_LMSGetEndpointOwner LMSGetEndpointOwner
#define LMSD_ADDR_LMSNotifyEndpointGraph LMSNotifyEndpointGraph
#define LMSD_ADDR_LMSCountEndpoints LMSCountEndpoints

// Text encodings and languages.
#define LMSD_ADDR_LMSGetLanguageTable LMSGetLanguageTable
#define LMSD_ADDR_LMSFindBestLanguage LMSFindBestLanguage
#define LMSD_ADDR_LMSGetErrorText LMSGetErrorText
#define LMSD_ADDR_LMSHostTextToUTF8 LMSHostTextToUTF8
#define LMSD_ADDR_LMSUTF8ToHostText LMSUTF8ToHostText
#define LMSD_ADDR_LMSBase64EncodeToHandle LMSBase64EncodeToHandle
#define LMSD_ADDR_LMSBase64Encode LMSBase64Encode
#define LMSD_ADDR_LMSBase64EncodedSize LMSBase64EncodedSize
#define LMSD_ADDR_LMSBase64DecodeToHandle LMSBase64DecodeToHandle
#define LMSD_ADDR_LMSBase64Decode LMSBase64Decode
#define LMSD_ADDR_LMSBase64DecodedSize LMSBase64DecodedSize
// Version and user agent.
#define LMSD_ADDR_LMSVersionToText LMSVersionToText
#define LMSD_ADDR_LMSGetUserAgent LMSGetUserAgent
#define LMSD_ADDR_LMSSetUserAgent LMSSetUserAgent
#define LMSD_ADDR_LMSGetStreamingVersionText LMSGetStreamingVersionText
#define LMSD_ADDR_LMSGetUserAgentPlatformText LMSGetUserAgentPlatformText

// Logs.
#define LMSD_ADDR_LMSNewLog LMSNewLog
#define LMSD_ADDR_LMSNewLogFromFileSpec LMSNewLogFromFileSpec
#define LMSD_ADDR_LMSNewNumberedLog LMSNewNumberedLog
#define LMSD_ADDR_LMSReleaseLog LMSReleaseLog
#define LMSD_ADDR_LMSLogFlush LMSLogFlush
#define LMSD_ADDR_LMSLogSetBufferSize LMSLogSetBufferSize
#define LMSD_ADDR_LMSLogCString LMSLogCString
#define LMSD_ADDR_LMSLogPString LMSLogPString
#define LMSD_ADDR_LMSLogLong LMSLogLong
#define LMSD_ADDR_LMSLogBytes LMSLogBytes
#define LMSD_ADDR_LMSLogHexBytes LMSLogHexBytes
#define LMSD_ADDR_LMSLogTimestamp LMSLogTimestamp
#define LMSD_ADDR_LMSLogNewLine LMSLogNewLine
#define LMSD_ADDR_LMSLogFlushIfFull LMSLogFlushIfFull

// Bandwidth cache.
#define LMSD_ADDR_LMSBandwidthCacheDict LMSBandwidthCacheDict
#define LMSD_ADDR_LMSBandwidthCache_Store LMSBandwidthCache_Store
#define LMSD_ADDR_LMSBandwidthCache_Lookup LMSBandwidthCache_Lookup
#define LMSD_ADDR_LMSBandwidthCache_Save LMSBandwidthCache_Save
#define LMSD_ADDR_LMSBandwidthCache_Release LMSBandwidthCache_Release

// Transport and proxy settings.
#define LMSD_ADDR_LMSGetNetworkComponentList LMSGetNetworkComponentList
#define LMSD_ADDR_LMSIsHostExcludedFromProxy LMSIsHostExcludedFromProxy
#define LMSD_ADDR_LMSSetProxy LMSSetProxy
#define LMSD_ADDR_LMSGetProxy LMSGetProxy
#define LMSD_ADDR_LMSSetTransport LMSSetTransport
#define LMSD_ADDR_LMSGetTransportList LMSGetTransportList
#define LMSD_ADDR_LMSGetTransport LMSGetTransport
#define LMSD_ADDR_LMSGetNoProxyList LMSGetNoProxyList
#define LMSD_ADDR_LMSSetNoProxyList LMSSetNoProxyList
#define LMSD_ADDR_LMSSetUserCredentials LMSSetUserCredentials
#define LMSD_ADDR_LMSGetUserCredentials LMSGetUserCredentials
#define LMSD_ADDR_LMSSetCurrentTransport LMSSetCurrentTransport
#define LMSD_ADDR_LMSFlushHTTPCache LMSFlushHTTPCache

// Views and view status.
#define LMSD_ADDR_LMSNewPresenter LMSNewPresenter
#define LMSD_ADDR_LMSDisposePresenter LMSDisposePresenter
#define LMSD_ADDR_LMSPresenterAddPresentation LMSPresenterAddPresentation
#define LMSD_ADDR_LMSPresenterRemovePresentation LMSPresenterRemovePresentation
#define LMSD_ADDR_LMSPresenterRemoveAllPresentations LMSPresenterRemoveAllPresentations
#define LMSD_ADDR_LMSPresenterGetIndexedPresentation LMSPresenterGetIndexedPresentation
#define LMSD_ADDR_LMSPresenterIdle LMSPresenterIdle
#define LMSD_ADDR_LMSPresenterInvalidate LMSPresenterInvalidate
#define LMSD_ADDR_LMSPresenterSetFlags LMSPresenterSetFlags
#define LMSD_ADDR_LMSPresenterGetFlags LMSPresenterGetFlags
#define LMSD_ADDR_LMSPresenterSetInfo LMSPresenterSetInfo
#define LMSD_ADDR_LMSPresenterGetInfo LMSPresenterGetInfo
#define LMSD_ADDR_LMSPresenterSetGraphicsPort LMSPresenterSetGraphicsPort
#define LMSD_ADDR_LMSPresenterGetGraphicsPort LMSPresenterGetGraphicsPort
#define LMSD_ADDR_LMSPresenterSetClip LMSPresenterSetClip
#define LMSD_ADDR_LMSPresenterGetClip LMSPresenterGetClip
#define LMSD_ADDR_LMSPresenterSetMatrix LMSPresenterSetMatrix
#define LMSD_ADDR_LMSPresenterGetMatrix LMSPresenterGetMatrix
#define LMSD_ADDR_LMSPresenterSetDimensions LMSPresenterSetDimensions
#define LMSD_ADDR_LMSPresenterGetDimensions LMSPresenterGetDimensions
#define LMSD_ADDR_LMSPresenterSetVolumes LMSPresenterSetVolumes
#define LMSD_ADDR_LMSPresenterGetVolumes LMSPresenterGetVolumes
#define LMSD_ADDR_LMSPresenterGetWaitMoviePicture LMSPresenterGetWaitMoviePicture
#define LMSD_ADDR_LMSPresenterSetError LMSPresenterSetError
#define LMSD_ADDR_LMSPresenterSetStatus LMSPresenterSetStatus
#define LMSD_ADDR_LMSPresenterCountPresentations LMSPresenterCountPresentations
#define LMSD_ADDR_LMSPresenterSetGraphicsMode LMSPresenterSetGraphicsMode
#define LMSD_ADDR_LMSPresenterGetGraphicsMode LMSPresenterGetGraphicsMode
#define LMSD_ADDR_LMSPresenterSetDrawCompleteProc LMSPresenterSetDrawCompleteProc
#define LMSD_ADDR_LMSInitMediaParams LMSInitMediaParams
#define LMSD_ADDR_LMSPresenterSetDrawTarget LMSPresenterSetDrawTarget

// Instant-on settings.
#define LMSD_ADDR_LMSGetInstantOnPrefs LMSGetInstantOnPrefs
#define LMSD_ADDR_LMSSetInstantOnPrefs LMSSetInstantOnPrefs

// Statistics.
#define LMSD_ADDR_LMSStatHelper LMSStatHelper
#define LMSD_ADDR_LMSDisposeStatHelper LMSDisposeStatHelper
#define LMSD_ADDR_LMSStatHelperUpdate LMSStatHelperUpdate
#define LMSD_ADDR_LMSStatHelperReset LMSStatHelperReset
#define LMSD_ADDR_LMSStatHelperNextItem LMSStatHelperNextItem
#define LMSD_ADDR_LMSStatGetItemCount LMSStatGetItemCount
#define LMSD_ADDR_LMSStatFindOrAddStreamAtom LMSStatFindOrAddStreamAtom
#define LMSD_ADDR_LMSStatSetValue LMSStatSetValue
#define LMSD_ADDR_LMSStatSetName LMSStatSetName
#define LMSD_ADDR_LMSStatSetUnits LMSStatSetUnits

// Presentations and the presentation API.
#define LMSD_ADDR_LMSPresIdle LMSPresIdle
#define LMSD_ADDR_LMSNewPresentationFromRecord LMSNewPresentationFromRecord
#define LMSD_ADDR_LMSDisposePresentation LMSDisposePresentation
#define LMSD_ADDR_LMSNewPresentationFromFile LMSNewPresentationFromFile
#define LMSD_ADDR_LMSNewPresentationFromDataRef LMSNewPresentationFromDataRef
#define LMSD_ADDR_LMSNewPresentation LMSNewPresentation
#define LMSD_ADDR_LMSPresGetConductor LMSPresGetConductor
#define LMSD_ADDR_LMSPresFindByConductor LMSPresFindByConductor
#define LMSD_ADDR_LMSPresInvalidate LMSPresInvalidate
#define LMSD_ADDR_LMSPresSetFlags LMSPresSetFlags
#define LMSD_ADDR_LMSPresGetFlags LMSPresGetFlags
#define LMSD_ADDR_LMSPresGetTimeBase LMSPresGetTimeBase
#define LMSD_ADDR_LMSPresGetTimeScale LMSPresGetTimeScale
#define LMSD_ADDR_LMSPresSetInfo LMSPresSetInfo
#define LMSD_ADDR_LMSPresGetInfo LMSPresGetInfo
#define LMSD_ADDR_LMSPresHasCharacteristic LMSPresHasCharacteristic
#define LMSD_ADDR_LMSPresSetNotificationProc LMSPresSetNotificationProc
#define LMSD_ADDR_LMSPresGetNotificationProc LMSPresGetNotificationProc
#define LMSD_ADDR_LMSPresPreview LMSPresPreview
#define LMSD_ADDR_LMSPresPreroll32 LMSPresPreroll32
#define LMSD_ADDR_LMSPresStart LMSPresStart
#define LMSD_ADDR_LMSPresSetTime32 LMSPresSetTime32
#define LMSD_ADDR_LMSPresStop LMSPresStop
#define LMSD_ADDR_LMSPresNewStream LMSPresNewStream
#define LMSD_ADDR_LMSPresDisposeStream LMSPresDisposeStream
#define LMSD_ADDR_LMSPresGetStreamCount LMSPresGetStreamCount
#define LMSD_ADDR_LMSPresGetIndexedStream LMSPresGetIndexedStream
#define LMSD_ADDR_LMSPresGetStreamPresentation LMSPresGetStreamPresentation
#define LMSD_ADDR_LMSPresGetStreamHandler LMSPresGetStreamHandler
#define LMSD_ADDR_LMSPresSetEnable LMSPresSetEnable
#define LMSD_ADDR_LMSPresGetEnable LMSPresGetEnable
#define LMSD_ADDR_LMSPresSetPresenting LMSPresSetPresenting
#define LMSD_ADDR_LMSPresGetPresenting LMSPresGetPresenting
#define LMSD_ADDR_LMSPresSetGraphicsPort LMSPresSetGraphicsPort
#define LMSD_ADDR_LMSPresGetGraphicsPort LMSPresGetGraphicsPort
#define LMSD_ADDR_LMSPresSetClip LMSPresSetClip
#define LMSD_ADDR_LMSPresGetClip LMSPresGetClip
#define LMSD_ADDR_LMSPresSetMatrix LMSPresSetMatrix
#define LMSD_ADDR_LMSPresGetMatrix LMSPresGetMatrix
#define LMSD_ADDR_LMSPresSetDimensions LMSPresSetDimensions
#define LMSD_ADDR_LMSPresGetDimensions LMSPresGetDimensions
#define LMSD_ADDR_LMSPresSetGraphicsMode LMSPresSetGraphicsMode
#define LMSD_ADDR_LMSPresGetGraphicsMode LMSPresGetGraphicsMode
#define LMSD_ADDR_LMSPresGetStreamPicture LMSPresGetStreamPicture
#define LMSD_ADDR_LMSPresSetVolumes LMSPresSetVolumes
#define LMSD_ADDR_LMSPresGetVolumes LMSPresGetVolumes
#define LMSD_ADDR_LMSPresOp904Short LMSPresOp904Short
#define LMSD_ADDR_LMSPresOp905 LMSPresOp905
#define LMSD_ADDR_LMSPresGetDescription LMSPresGetDescription
#define LMSD_ADDR_LMSPresOp900 LMSPresOp900
#define LMSD_ADDR_LMSPresOp901 LMSPresOp901
#define LMSD_ADDR_LMSPresGetPresenter LMSPresGetPresenter
#define LMSD_ADDR_LMSPresSetRate LMSPresSetRate
#define LMSD_ADDR_LMSPresGetRate LMSPresGetRate
#define LMSD_ADDR_LMSPresSetStreamFlags LMSPresSetStreamFlags
#define LMSD_ADDR_LMSPresGetStreamFlags LMSPresGetStreamFlags
#define LMSD_ADDR_LMSPresSetPresenterFlags LMSPresSetPresenterFlags
#define LMSD_ADDR_LMSPresSetStreamTimePair LMSPresSetStreamTimePair
#define LMSD_ADDR_LMSPresGetStreamTimePair LMSPresGetStreamTimePair
#define LMSD_ADDR_LMSPresPreroll LMSPresPreroll
#define LMSD_ADDR_LMSPresSetTime LMSPresSetTime
#define LMSD_ADDR_LMSPresOp904 LMSPresOp904
#define LMSD_ADDR_LMSPresOp902 LMSPresOp902
#define LMSD_ADDR_LMSPresOp903 LMSPresOp903
#define LMSD_ADDR_LMSPresNotImplemented LMSPresNotImplemented
#define LMSD_ADDR_LMSPresGetStatusText LMSPresGetStatusText
#define LMSD_ADDR_LMSPresGetPropertyInfo LMSPresGetPropertyInfo
#define LMSD_ADDR_LMSPresGetProperty LMSPresGetProperty
#define LMSD_ADDR_LMSPresSetProperty LMSPresSetProperty

#include "core/lmsd_defaults.inc"

namespace {

const std::array<LMSRoutineEntry, kLMSDSlotCount> kTable = {{
#define LMSD_SLOT(n, name, bytes) {Erase(&LMSD_ADDR_##name), 0, bytes},
#define LMSD_EMPTY(n) {nullptr, 0, 0},
#include "core/lmsd_slots.def"
#undef LMSD_SLOT
#undef LMSD_EMPTY
}};

constexpr std::array<const char*, kLMSDSlotCount> kNames = {{
#define LMSD_SLOT(n, name, bytes) #name,
#define LMSD_EMPTY(n) nullptr,
#include "core/lmsd_slots.def"
#undef LMSD_SLOT
#undef LMSD_EMPTY
}};

// Slot numbers are the row order of the table definition.
constexpr bool SlotsInOrder() {
  int expected = 0;
  bool ok = true;
#define LMSD_SLOT(n, name, bytes) ok = ok && (n) == expected++;
#define LMSD_EMPTY(n) ok = ok && (n) == expected++;
#include "core/lmsd_slots.def"
#undef LMSD_SLOT
#undef LMSD_EMPTY
  return ok && expected == int(kLMSDSlotCount);
}
static_assert(SlotsInOrder(), "the table rows must be slots 0 .. 213 in order");

}  // namespace

const LMSRoutineEntry* LMSGetRoutineTable(uint32_t* count) {
  if (count) *count = kLMSDSlotCount;
  return kTable.data();
}

const char* LMSRoutineName(uint32_t slot) { return slot < kLMSDSlotCount ? kNames[slot] : nullptr; }

bool LMSRoutineIsBuilt(uint32_t slot) {
  return slot < kLMSDSlotCount && kTable[slot].routine != nullptr &&
         kTable[slot].routine != Erase(&LMSRoutineNotBuilt);
}
