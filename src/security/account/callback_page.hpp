// The one page the loopback callback answers with, whatever the request: English, inline
// styles, no script, links or forms. Its root's data-theme is replaced for light and dark.
#pragma once

#include <string_view>

namespace talvorin::security::account {

// callback_reply copies this text and replaces the first data-theme="system" it finds. That must
// stay the html tag, ahead of the style block whose selectors repeat the same text, and keep this
// exact spelling. If it is left as system, prefers-color-scheme picks the colours. Each palette is
// written twice, once for the system setting and once for the fixed theme, so change both
// together. The reply's Content-Security-Policy admits inline styles and data: images but no
// script or remote file. Inside the data: images a # is written %23, because a bare one would
// start a URL fragment.
inline constexpr std::string_view kCallbackPage = R"PAGE(<!doctype html>
<html lang="en" data-theme="system">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Continue in Talvorin</title>
<style>
:root { color-scheme: light dark; --bg: #f6f5f2; --fg: #1d1c1a; --muted: #5d5a55; --card: #ffffff; --accent: #2f6f62; }
@media (prefers-color-scheme: dark) { html[data-theme="system"] { --bg: #161615; --fg: #f1efe9; --muted: #b3afa6; --card: #22211f; --accent: #7cc3b2; } }
html[data-theme="light"] { color-scheme: light; --bg: #f6f5f2; --fg: #1d1c1a; --muted: #5d5a55; --card: #ffffff; --accent: #2f6f62; }
html[data-theme="dark"] { color-scheme: dark; --bg: #161615; --fg: #f1efe9; --muted: #b3afa6; --card: #22211f; --accent: #7cc3b2; }
body { margin: 0; font-family: system-ui, sans-serif; background: var(--bg); color: var(--fg); }
main { max-width: 860px; margin: 0 auto; padding: 48px 24px; display: grid; gap: 32px; grid-template-columns: 1fr 1fr; }
.brand { display: flex; align-items: center; gap: 8px; font-weight: 600; }
.logo-dark { display: none; }
html[data-theme="dark"] .logo-light { display: none; }
html[data-theme="dark"] .logo-dark { display: inline; }
@media (prefers-color-scheme: dark) { html[data-theme="system"] .logo-light { display: none; } html[data-theme="system"] .logo-dark { display: inline; } }
.eyebrow { text-transform: uppercase; letter-spacing: .08em; font-size: 12px; color: var(--accent); }
h1 { font-size: 40px; line-height: 1.1; margin: 8px 0; }
h1 span { display: block; }
.card { background: var(--card); border-radius: 16px; padding: 32px; }
p { color: var(--muted); line-height: 1.5; }
footer { grid-column: 1 / -1; font-size: 12px; color: var(--muted); }
</style>
</head>
<body>
<main>
<section>
<div class="brand">
<img class="logo-light" alt="Talvorin" width="28" height="28" src="data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 28 28'%3E%3Ccircle cx='14' cy='14' r='13' fill='%232f6f62'/%3E%3C/svg%3E">
<img class="logo-dark" alt="Talvorin" width="28" height="28" src="data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 28 28'%3E%3Ccircle cx='14' cy='14' r='13' fill='%237cc3b2'/%3E%3C/svg%3E">
<span>ID</span>
</div>
<div class="eyebrow">Continue to your account</div>
<h1><span>Private AI</span> <span>for</span> <span>therapy</span> <span>conversations</span></h1>
<p>Your Talvorin account handles sign-in. The desktop app manages
your clinical records and vault keys.</p>
</section>
<section class="card">
<img alt="" width="160" height="48" src="data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 160 48'%3E%3Crect x='4' y='8' width='40' height='32' rx='6' fill='none' stroke='%23888'/%3E%3Cpath d='M56 24h48' stroke='%23888' stroke-dasharray='4 4'/%3E%3Crect x='116' y='8' width='32' height='32' rx='8' fill='%232f6f62'/%3E%3C/svg%3E">
<div class="eyebrow">Desktop sign-in</div>
<h2>Continue in Talvorin</h2>
<p>Return to the Talvorin app to finish.</p>
<p>Your sign-in status and any next steps will appear in the
app.</p>
</section>
<footer>
<p>Talvorin keeps clinical records on this computer, encrypted with keys only you hold.</p>
<p>You can close this browser tab.</p>
</footer>
</main>
</body>
</html>
)PAGE";

}  // namespace talvorin::security::account
