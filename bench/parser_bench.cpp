// ParseMessage over 10,000 realistic headers of about 20 fields each (folded Received lines,
// encoded subjects and names, several recipients, dates with zones and comments). Reports
// headers per second and heap allocations per header. The same for headers shaped like the
// window's scan, split beforehand and split per reply as the POP3 component does. Beside them,
// DecodeField over subjects of
// many encoded words that fail, whose time must grow linearly with their length.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <random>
#include <string>

#include "Common/clMCUtils.h"
#include "Common/clMessageParser.h"

namespace {
std::atomic<std::int64_t> allocations{0};
} // namespace

// The counting operators below pair malloc with free; GCC cannot see that through inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

constexpr int kHeaders = 10000;

std::vector<plat::LineList> MakeHeaders() {
    static const char* const subjects[] = {
        "Subject: Quarterly report for the review meeting",
        "Subject: =?UTF-8?B?R3LDvMOfZSBhdXMgS8O2bG4gdW5kIGRlbSBSaGVpbmxhbmQ=?=",
        "Subject: =?iso-8859-1?Q?Re:_Caf=E9_au_lait_et_cr=E8me_br=FBl=E9e?=",
        "Subject: Re: [list] a long discussion about the new release that",
        "Subject: =?koi8-r?B?8NLJ18XULCDNydI=?=",
    };
    static const char* const zones[] = {"+0100", "-0500", "+0000 (UTC)", "GMT", "+0530"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::mt19937 random(7);
    std::vector<plat::LineList> headers;
    headers.reserve(kHeaders);
    char line[256];
    for (int n = 0; n < kHeaders; ++n) {
        plat::LineList h;
        unsigned r = random();
        std::snprintf(line, sizeof line, "Return-Path: <sender%u@example.org>", r % 1000);
        h.Add(line);
        for (int hop = 0; hop < 2; ++hop) {
            std::snprintf(line, sizeof line,
                          "Received: from mx%u.example.org (mx%u.example.org [192.0.2.%u])", r % 97,
                          r % 97, r % 250);
            h.Add(line);
            h.Add("\tby pop.example.com (Postfix) with ESMTPS id 4F2A1C0B2D");
            std::snprintf(line, sizeof line,
                          "\tfor <user@example.com>; Tue, %u %s 2024 %02u:%02u:%02u +0100",
                          1 + r % 28, months[r % 12], r % 24, r % 60, (r / 7) % 60);
            h.Add(line);
        }
        h.Add("DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org; s=mail;");
        h.Add("\th=from:to:subject:date:message-id; "
              "bh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=;");
        h.Add("\tb=dGhpcyBpcyBub3QgYSByZWFsIHNpZ25hdHVyZSBidXQgaXQgaGFzIHRoZSByaWdodCBzaGFwZQ==");
        h.Add(r % 2 ? "From: =?UTF-8?Q?J=C3=B6rg_M=C3=BCller?= <joerg@example.org>"
                    : "From: \"Doe, John\" <jdoe@example.org>");
        h.Add("To: ann@example.com, \"Smith, Bob\" <bob@example.com>,");
        h.Add("\t=?UTF-8?Q?Zo=C3=AB?= <zoe@example.com>, carl@example.com");
        h.Add("Cc: team@example.com");
        h.Add(subjects[r % std::size(subjects)]);
        if (r % 5 == 3) {
            h.Add(" continues on a second line");
        }
        std::snprintf(line, sizeof line, "Date: %s%u %s %u %02u:%02u:%02u %s", r % 3 ? "Tue, " : "",
                      1 + r % 28, months[(r >> 4) % 12], 2000 + r % 25, r % 24, (r >> 3) % 60,
                      (r >> 9) % 60, zones[(r >> 5) % std::size(zones)]);
        h.Add(line);
        std::snprintf(line, sizeof line, "Message-ID: <%u.%u@mx.example.org>", r, n);
        h.Add(line);
        h.Add("MIME-Version: 1.0");
        if (r % 3) {
            h.Add("Content-Type: text/plain; charset=\"utf-8\"; format=flowed");
        } else {
            h.Add("Content-Type: multipart/alternative;");
            h.Add("\tboundary=\"----=_Part_1\"");
        }
        h.Add("Content-Transfer-Encoding: quoted-printable");
        h.Add("X-Mailer: Example Mail 5.2");
        h.Add(r % 4 ? "X-Priority: 3" : "X-Priority: 1 (Highest)");
        h.Add("List-Unsubscribe: <mailto:leave@example.org>");
        h.Add("X-Spam-Status: No, score=-1.9 required=5.0 tests=BAYES_00");
        headers.push_back(std::move(h));
    }
    return headers;
}

void BM_ParseHeaders(benchmark::State& state) {
    const std::vector<plat::LineList> headers = MakeHeaders();
    TclMessageParser parser;
    std::int64_t parsed = 0;
    std::int64_t allocated = 0;
    for (auto _ : state) {
        std::int64_t before = allocations.load(std::memory_order_relaxed);
        for (const plat::LineList& header : headers) {
            parser.ParseMessage(header);
            benchmark::DoNotOptimize(parser.Subject().data());
        }
        allocated += allocations.load(std::memory_order_relaxed) - before;
        parsed += static_cast<std::int64_t>(headers.size());
    }
    state.counters["headers/s"] =
        benchmark::Counter(static_cast<double>(parsed), benchmark::Counter::kIsRate);
    state.counters["allocs/header"] = static_cast<double>(allocated) / static_cast<double>(parsed);
}
BENCHMARK(BM_ParseHeaders)->Unit(benchmark::kMillisecond);

// Headers shaped like the window's scan: the TOP n 0 replies of the test server's messages
// (From, To, Subject, Date, Message-ID and the empty line that ends the header).
std::vector<std::string> MakeScanReplies() {
    std::vector<std::string> replies;
    replies.reserve(kHeaders);
    std::time_t date = 1'893'456'000; // 2030-01-01
    char when[64];
    for (int n = 0; n < kHeaders; ++n, date += 3607) {
        std::tm utc{};
        ::gmtime_r(&date, &utc);
        std::strftime(when, sizeof when, "%a, %d %b %Y %H:%M:%S +0000", &utc);
        replies.push_back("From: Sender <sender@example.org>\r\nTo: alice@example.org\r\n"
                          "Subject: Message " +
                          std::to_string(n) + "\r\nDate: " + when + "\r\nMessage-ID: <" +
                          std::to_string(date) + "." + std::to_string(n * 7919) +
                          "@example.org>\r\n\r\n");
    }
    return replies;
}

// Parses every item per iteration and reports headers per second and allocations per header.
template <typename Items, typename Parse>
void RunScanShaped(benchmark::State& state, const Items& items, Parse&& parse) {
    TclMessageParser parser;
    std::int64_t parsed = 0;
    std::int64_t allocated = 0;
    for (auto _ : state) {
        std::int64_t before = allocations.load(std::memory_order_relaxed);
        for (const auto& item : items) {
            parse(parser, item);
            benchmark::DoNotOptimize(parser.Subject().data());
        }
        allocated += allocations.load(std::memory_order_relaxed) - before;
        parsed += static_cast<std::int64_t>(items.size());
    }
    state.counters["headers/s"] =
        benchmark::Counter(static_cast<double>(parsed), benchmark::Counter::kIsRate);
    state.counters["allocs/header"] = static_cast<double>(allocated) / static_cast<double>(parsed);
}

// The parse alone, of header lines already split.
void BM_ParseScanHeaders(benchmark::State& state) {
    std::vector<plat::LineList> headers;
    for (const std::string& reply : MakeScanReplies()) {
        headers.emplace_back().SetText(reply);
    }
    RunScanShaped(state, headers, [](TclMessageParser& parser, const plat::LineList& header) {
        parser.ParseMessage(header);
    });
}
BENCHMARK(BM_ParseScanHeaders)->Unit(benchmark::kMillisecond);

// What the POP3 component does with each reply: split into lines, then handed to the parser.
void BM_ParseScanReplies(benchmark::State& state) {
    RunScanShaped(state, MakeScanReplies(), [](TclMessageParser& parser, const std::string& reply) {
        plat::LineList lines;
        lines.SetText(reply);
        parser.ParseMessage(std::move(lines));
    });
}
BENCHMARK(BM_ParseScanReplies)->Unit(benchmark::kMillisecond);

// Each word fails at once, and the "?=" at the very end would close every one of them.
void BM_DecodeUnclosedWords(benchmark::State& state) {
    std::string value;
    while (value.size() < static_cast<std::size_t>(state.range(0))) {
        value += "=?utf-8?B?@ ";
    }
    value += "?=";
    for (auto _ : state) {
        benchmark::DoNotOptimize(DecodeField(value, "utf-8").data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * value.size()));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_DecodeUnclosedWords)
    ->RangeMultiplier(4)
    ->Range(16 << 10, 1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

} // namespace

BENCHMARK_MAIN();
