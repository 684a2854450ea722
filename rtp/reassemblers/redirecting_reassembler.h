// The redirecting reassembler 'rtpr' (see redirecting_reassembler.cpp).
#pragma once

#include <cstdint>

#include "platform/host/host_types.h"

constexpr ComponentResult kRedirectingRssmVersion = 0x10001;
constexpr FourCC kRedirectVideoSubType = FCC("SVQ1");
constexpr FourCC kRedirectVideoMaker = FCC("SVis");
constexpr FourCC kRedirectAudioMaker = FCC("QDes");

// The manufacturer whose reassembler a redirector of this subtype captures.
constexpr FourCC RedirectingRssm_CapturedMaker(FourCC subType) {
  return subType == kRedirectVideoSubType ? kRedirectVideoMaker : kRedirectAudioMaker;
}

extern "C" __attribute__((visibility("default"))) ComponentResult SVandQDPatchRssm_ComponentDispatch(
    ComponentParameters* p, void* storage);
