#!/usr/bin/env python3
"""Builds segment.jsonl (next to this file) from scripted recording days.

Each day is written down as the tasks the person really did, in order, and
the timeline the host would send is derived from it. That way the label (the
task count and the switch times) can never drift away from the request it
grades: both come from the same list.

Short days are written out entry by entry. Longer ones are expanded from a
small pool of windows per task, with a fixed seed per case, so a rerun gives
the same file byte for byte and retuning one case leaves the others alone.

    python3 bench/quality/cases/make_segment_cases.py
"""

import json
import os
import random

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "segment.jsonl")

# Anything shorter than this is a glance the host expects folded into the
# surrounding task, so it must never be what opens or closes a task here.
BRIEF = 30


def hms(sec):
    h, rest = divmod(sec, 3600)
    m, s = divmod(rest, 60)
    return f"{h}:{m:02d}:{s:02d}"


def work(rng, pool, n, breaks=(), rate=0.0, brief=(6, 25), edge=45):
    """n focused entries drawn from pool, with glances from breaks mixed in.

    pool items are (app, title, weight, (lo, hi)); the first item opens the
    task, because a switch is recognisable by what the person turns to.
    After a glance the person usually goes straight back to the window they
    left, which is exactly the pattern a segmenter has to see through.
    """
    out = []
    prev = None
    glanced = False
    for i in range(n):
        if i == 0:
            item = pool[0]
        elif glanced and rng.random() < 0.7:
            item = prev
        else:
            cands = [p for p in pool if p is not prev] or list(pool)
            item = rng.choices(cands, weights=[p[2] for p in cands])[0]
        lo, hi = item[3]
        if i in (0, n - 1):
            # The entries either side of a switch carry the switch; keep them
            # clearly longer than a glance.
            lo = max(lo, edge)
            hi = max(hi, lo)
        out.append((item[0], item[1], rng.randint(lo, hi)))
        prev = item
        glanced = False
        if breaks and i < n - 1 and rng.random() < rate:
            b = rng.choice(breaks)
            if (b[0], b[1]) != (item[0], item[1]):
                out.append((b[0], b[1], rng.randint(*brief)))
                glanced = True
    return out


def P(app, title, weight, lo, hi):
    return (app, title, weight, (lo, hi))


DAYS = []


def day(recording, who, tasks):
    DAYS.append({"recording": recording, "who": who, "tasks": tasks})


# ---------------------------------------------------------------- short days

day("2026-12-17 morning", "iOS developer: crash fix, then a teammate's review", [
    [("Xcode", "PlayerViewController.swift — Tidepool", 612),
     ("Safari", "AVPlayerItem | Apple Developer Documentation", 174),
     ("Xcode", "PlayerViewController.swift — Tidepool", 398),
     ("Messages", "Dana", 14),
     ("Xcode", "PlayerViewControllerTests.swift — Tidepool", 455),
     ("Terminal", "tidepool — -zsh — 120×32", 96)],
    [("Google Chrome", "Add offline downloads queue by mkovacs · Pull Request #318 · tidepool-app/ios", 820),
     ("Slack", "Marta Kovacs (DM) - Tidepool - Slack", 140),
     ("Google Chrome", "Add offline downloads queue by mkovacs · Pull Request #318 · tidepool-app/ios", 365)],
])

# One task only: the research, notes and glances all serve the same essay, so
# a model that cuts at every app switch should lose here.
day("2026-11-08 afternoon", "essayist drafting one piece", [
    [("Pages", "The Quiet Commute — draft 3", 900),
     ("Safari", "Travel Time to Work in the United States: 2019 | Census.gov", 210),
     ("Pages", "The Quiet Commute — draft 3", 1140),
     ("Messages", "Mom", 11),
     ("Pages", "The Quiet Commute — draft 3", 620),
     ("Notes", "Commute essay — interview quotes", 185),
     ("Pages", "The Quiet Commute — draft 3", 760),
     ("Spotify", "Nils Frahm - Says", 9),
     ("Pages", "The Quiet Commute — draft 3", 1315),
     ("Safari", "Thesaurus.com | Synonyms for quiet", 45),
     ("Pages", "The Quiet Commute — draft 3", 480)],
])

day("2026-10-29 morning", "bookkeeper for small practices", [
    [("Microsoft Excel", "Oct Bank Rec - Operating 4471.xlsx", 840),
     ("Google Chrome", "Account Activity | Chase for Business", 260),
     ("Microsoft Excel", "Oct Bank Rec - Operating 4471.xlsx", 705),
     ("Microsoft Excel", "Oct GL Detail - Hartwell Dental.xlsx", 230),
     ("Microsoft Excel", "Oct Bank Rec - Operating 4471.xlsx", 390)],
    [("Mail", "Re: Missing receipts for October — Hartwell Dental", 310),
     ("Finder", "Receipts", 55),
     ("Mail", "Re: Missing receipts for October — Hartwell Dental", 240)],
    [("zoom.us", "Zoom Meeting", 1560),
     ("Microsoft Excel", "Hartwell Dental - 2027 Tax Projection.xlsx", 420),
     ("zoom.us", "Zoom Meeting", 610)],
])

# The lecture notes come back during the problem set; that lookup belongs to
# the problem set, not to a second round of the lecture.
day("2026-10-14 evening", "undergrad: lecture, then problem set", [
    [("Safari", "Lecture 14: Eigenvalues and Eigenvectors - YouTube", 1320),
     ("Notion", "Linear Algebra — Lecture 14 notes", 240),
     ("Safari", "Lecture 14: Eigenvalues and Eigenvectors - YouTube", 1080),
     ("Notion", "Linear Algebra — Lecture 14 notes", 300)],
    [("Google Chrome", "PSet 7 - Online LaTeX Editor Overleaf", 1450),
     ("Notion", "Linear Algebra — Lecture 14 notes", 70),
     ("Preview", "pset7.pdf", 180),
     ("Google Chrome", "PSet 7 - Online LaTeX Editor Overleaf", 960)],
])

# Few entries, long ones: a single 30-minute call is a task on its own.
day("2026-12-02 afternoon", "product designer, checkout squad", [
    [("Figma", "Checkout redesign – Figma", 1680),
     ("Safari", "Cart & Checkout Usability Research — Baymard Institute", 260),
     ("Figma", "Checkout redesign – Figma", 540)],
    [("zoom.us", "Zoom Meeting", 1800)],
    [("Linear", "LUM-902 Design handoff: checkout v2", 520),
     ("Slack", "#checkout-squad (Channel) - Lumen - Slack", 180)],
])

# Back-to-back tickets in the same helpdesk: only the ticket number in the
# title says the work changed.
day("2026-11-19 morning", "support agent working the queue", [
    [("Google Chrome", "#20417 Can't sign in after password reset – Brightwave Support", 280),
     ("Google Chrome", "Users · Brightwave Admin", 150),
     ("Google Chrome", "#20417 Can't sign in after password reset – Brightwave Support", 190)],
    [("Google Chrome", "#20422 Charged twice for annual plan – Brightwave Support", 210),
     ("Google Chrome", "Payments – Brightwave – Stripe", 170),
     ("Google Chrome", "#20422 Charged twice for annual plan – Brightwave Support", 160)],
    [("Google Chrome", "#20425 CSV import drops rows with emoji – Brightwave Support", 240),
     ("Google Chrome", "[SUP-1184] CSV import drops rows with emoji - Jira", 300),
     ("Slack", "#support-escalations (Channel) - Brightwave - Slack", 120)],
    [("Google Chrome", "#20431 How do I set up SSO? – Brightwave Support", 200),
     ("Google Chrome", "Setting up single sign-on with Okta – Brightwave Help Center", 110),
     ("Google Chrome", "#20431 How do I set up SSO? – Brightwave Support", 140)],
])

# --------------------------------------------------------------- medium days

# The 18 s glance at #backend comes before the real Slack discussion; the
# switch is where the discussion starts, not at the glance.
day("2026-12-09 morning", "backend developer, webhook service", [
    [("zoom.us", "Zoom Meeting", 870),
     ("Linear", "ORB-233 Retry failed webhook deliveries", 75),
     ("zoom.us", "Zoom Meeting", 260)],
    [("Visual Studio Code", "retry.go — webhooks", 640),
     ("Terminal", "webhooks — go test ./... — 132×40", 85),
     ("Visual Studio Code", "retry.go — webhooks", 720),
     ("Slack", "#backend (Channel) - Orbit - Slack", 18),
     ("Visual Studio Code", "retry_test.go — webhooks", 530),
     ("Google Chrome", "backoff package - github.com/cenkalti/backoff/v4 - Go Packages", 160),
     ("Visual Studio Code", "retry.go — webhooks", 410),
     ("Google Chrome", "Exponential Backoff And Jitter | AWS Architecture Blog", 140),
     ("Terminal", "webhooks — go test ./... — 132×40", 120)],
    [("Slack", "#backend (Channel) - Orbit - Slack", 380),
     ("Notion", "RFC: Split the deliveries table", 290),
     ("Slack", "#backend (Channel) - Orbit - Slack", 210)],
    [("Google Chrome", "Add delivery metrics endpoint by tsato · Pull Request #1047 · orbit/webhooks", 540),
     ("Visual Studio Code", "metrics.go — webhooks", 150),
     ("Terminal", "webhooks — -zsh — 132×40", 70),
     ("Google Chrome", "Add delivery metrics endpoint by tsato · Pull Request #1047 · orbit/webhooks", 330),
     ("Messages", "Sam", 12),
     ("Google Chrome", "Add delivery metrics endpoint by tsato · Pull Request #1047 · orbit/webhooks", 240)],
])

# A manager's calendar: three meetings on three different tools, each
# separated by desk work.
day("2026-11-24 morning", "engineering manager", [
    [("Mail", "Inbox — Work (12 unread)", 420),
     ("Mail", "Re: Q1 headcount plan", 260),
     ("Calendar", "Calendar", 45),
     ("Mail", "Inbox — Work (12 unread)", 180)],
    [("zoom.us", "Zoom Meeting", 1650),
     ("Notion", "1:1 Priya — running notes", 140),
     ("zoom.us", "Zoom Meeting", 380)],
    [("Microsoft Excel", "FY27 Headcount Plan v4.xlsx", 920),
     ("Slack", "Marcus Lee (DM) - Fieldline - Slack", 22),
     ("Microsoft Excel", "FY27 Headcount Plan v4.xlsx", 510)],
    [("Microsoft Teams", "Quarterly business review | Microsoft Teams", 2400)],
    [("Keynote", "Eng All-Hands March.key", 1300),
     ("Google Chrome", "Uptime overview - Dashboards - Grafana", 90),
     ("Keynote", "Eng All-Hands March.key", 600)],
    [("Google Chrome", "Meet – Debrief: Senior Backend (A. Osei)", 1500),
     ("Google Chrome", "Alex Osei – Scorecard – Greenhouse", 310),
     ("Google Chrome", "Meet – Debrief: Senior Backend (A. Osei)", 200)],
])

_r = random.Random(9)
_pings = [("Slack", "#design (Channel) - Marlow - Slack"),
          ("Messages", "Jonah"),
          ("Mail", "Inbox — Marlow (3 unread)"),
          ("Spotify", "Spotify Premium"),
          ("Calendar", "Calendar"),
          ("Slack", "Ines Duarte (DM) - Marlow - Slack")]
# Pinged almost every few minutes; the glances outnumber nothing but they are
# everywhere, and the icon file returns in the last task for the export.
day("2026-12-11 afternoon", "designer on a noisy afternoon", [
    work(_r, [P("Figma", "Settings icons v2 – Figma", 5, 180, 420),
              P("Safari", "SF Symbols - Apple Developer", 1, 60, 150)], 7, _pings, 0.85),
    work(_r, [P("Google Chrome", "Onboarding study — Highlights | Dovetail", 3, 150, 360),
              P("Figma", "Onboarding study synthesis – FigJam", 3, 200, 480)], 6, _pings, 0.85),
    work(_r, [P("Keynote", "Design crit — Settings.key", 4, 180, 400),
              P("Figma", "Settings icons v2 – Figma", 2, 60, 180)], 5, _pings, 0.85),
])

_r = random.Random(10)
_acct = [("Messages", "Carla"), ("Slack", "#finance (Channel) - Pinewood - Slack"),
         ("Calendar", "Calendar")]
day("2026-12-15 morning", "staff accountant, AP and payroll", [
    work(_r, [P("Google Chrome", "Bills – QuickBooks Online", 4, 150, 420),
              P("Preview", "INV-88213 Coastline Supply.pdf", 2, 40, 100),
              P("Preview", "INV-4410 Ferris Electric.pdf", 2, 40, 100)], 6, _acct, 0.15),
    work(_r, [P("Microsoft Excel", "Payroll Register 2026-12-15.xlsx", 4, 200, 540),
              P("Google Chrome", "Payroll details – Gusto", 3, 90, 240)], 5, _acct, 0.15),
    work(_r, [P("Google Chrome", "Reports – Expensify", 4, 120, 360),
              P("Mail", "Re: Dinner receipt for client visit", 2, 60, 200)], 4, _acct, 0.15),
    work(_r, [P("zoom.us", "Zoom Meeting", 5, 500, 1100),
              P("Microsoft Excel", "PBC List FY26.xlsx", 2, 90, 240)], 4, _acct, 0.15),
    work(_r, [P("Microsoft Excel", "1099 Vendor Tracker 2026.xlsx", 4, 150, 380),
              P("Mail", "W-9 request — Ferris Electric", 2, 60, 180),
              P("Mail", "New Message", 2, 60, 180)], 5, _acct, 0.15),
])

# Google Docs in the first and last task, with an email errand between; the
# two documents are different pieces of work.
day("2026-11-02 morning", "freelance writer and editor", [
    [("Google Chrome", "Issue 42: The slow web - Google Docs", 900),
     ("Google Chrome", "Page Weight | 2025 | The Web Almanac by HTTP Archive", 210),
     ("Google Chrome", "Issue 42: The slow web - Google Docs", 780),
     ("Messages", "Theo", 15),
     ("Google Chrome", "Issue 42: The slow web - Google Docs", 640)],
    [("Mail", "Invoice 2026-118 — Ridgeline Magazine", 240),
     ("Numbers", "Freelance invoices 2026", 330),
     ("Mail", "Invoice 2026-118 — Ridgeline Magazine", 180),
     ("Mail", "Re: Pitch — repair cafés", 300)],
    [("Google Chrome", "Repair cafés feature — edit v2 - Google Docs", 1100),
     ("Google Chrome", "Find a Repair Café – Repair Café International", 140),
     ("Google Chrome", "Repair cafés feature — edit v2 - Google Docs", 860),
     ("Spotify", "Spotify Premium", 8),
     ("Google Chrome", "Repair cafés feature — edit v2 - Google Docs", 530)],
])

_r = random.Random(12)
_dorm = [("Messages", "Floor 3 🏠"), ("Spotify", "Spotify Premium"),
         ("Discord", "#general | CS 61A Study"), ("Safari", "Instagram")]
day("2026-10-21 afternoon", "second-year student", [
    work(_r, [P("Preview", "Hobsbawm - The Age of Revolution ch3.pdf", 5, 240, 600),
              P("Notion", "HIST 210 — Reading notes", 3, 90, 300)], 7, _dorm, 0.2),
    work(_r, [P("zoom.us", "Zoom Meeting", 4, 300, 700),
              P("Google Chrome", "Urban Heat Islands - group deck - Google Slides", 4, 120, 400)], 6, _dorm, 0.2),
    work(_r, [P("Visual Studio Code", "hw05.py — cs61a", 5, 200, 520),
              P("Terminal", "hw05 — python3 -i hw05.py — 100×30", 3, 40, 140),
              P("Google Chrome", "Homework 5 | CS 61A Fall 2026", 2, 60, 200)], 9, _dorm, 0.2),
    work(_r, [P("Google Chrome", "Software Engineering Intern, Summer 2027 - Job Application", 3, 150, 400),
              P("Pages", "Cover letter — Stripe", 4, 180, 480)], 5, _dorm, 0.2),
])

_r = random.Random(13)
_desk = [("Slack", "#support (Channel) - Parcelly - Slack"), ("Messages", "Ana"),
         ("Google Chrome", "Inbox | Intercom")]
# Live chat: each conversation is its own task, and they follow each other in
# the same tool with only the customer's name in the title to tell them apart.
day("2026-12-03 afternoon", "live-chat support agent", [
    work(_r, [P("Google Chrome", "Maria Gómez | Intercom", 5, 90, 300),
              P("Google Chrome", "Shipment PX-220931 – Parcelly Admin", 3, 40, 150)], 5, _desk, 0.15),
    work(_r, [P("Google Chrome", "Devin Park | Intercom", 5, 90, 300),
              P("Google Chrome", "Changing your delivery address – Parcelly Help", 2, 40, 120)], 4, _desk, 0.15),
    work(_r, [P("Google Chrome", "staging.parcelly.com – Label preview", 4, 120, 300),
              P("Google Chrome", "[PAR-771] Label PDF blank for Safari users - Jira", 3, 90, 240),
              P("Safari", "staging.parcelly.com – Label preview", 3, 60, 200),
              P("Slack", "#eng-escalations (Channel) - Parcelly - Slack", 2, 60, 180)], 8, _desk, 0.15),
    work(_r, [P("Google Chrome", "Chidi Okeke | Intercom", 5, 90, 300),
              P("Google Chrome", "Claims – Parcelly Admin", 3, 60, 200)], 4, _desk, 0.1),
    work(_r, [P("Google Chrome", "Meet – Support team huddle", 6, 300, 700),
              P("Google Chrome", "Support rota – December - Google Sheets", 2, 60, 150)], 4, _desk, 0.1),
    work(_r, [P("Google Chrome", "Edit article: Printing labels from Safari | Intercom", 5, 150, 420),
              P("Safari", "staging.parcelly.com – Label preview", 2, 40, 120)], 5, _desk, 0.15),
    work(_r, [P("Google Chrome", "Yusuf Adeyemi | Intercom", 5, 90, 300),
              P("Google Chrome", "Returns – Parcelly Admin", 3, 60, 200)], 5, _desk, 0.1),
])

# Two tasks in the same editor, one repository after the other: only the
# folder in the title changes at the switch.
day("2026-11-12 afternoon", "Python developer across two repositories", [
    [("Visual Studio Code", "invoice_totals.py — billing-service", 540),
     ("Terminal", "billing-service — pytest — 140×40", 90),
     ("Visual Studio Code", "invoice_totals.py — billing-service", 480),
     ("Google Chrome", "decimal — Decimal fixed point and floating point arithmetic — Python 3.12.8 documentation", 150),
     ("Visual Studio Code", "test_invoice_totals.py — billing-service", 420),
     ("Terminal", "billing-service — -zsh — 140×40", 75),
     ("Visual Studio Code", "invoice_totals.py — billing-service", 260)],
    [("Visual Studio Code", "getting-started.md — docs-site", 620),
     ("Google Chrome", "Getting started | Ledgerly Docs", 130),
     ("Visual Studio Code", "getting-started.md — docs-site", 410),
     ("Visual Studio Code", "sidebars.js — docs-site", 150),
     ("Terminal", "docs-site — npm run start — 140×40", 60),
     ("Google Chrome", "Getting started | Ledgerly Docs", 95),
     ("Visual Studio Code", "getting-started.md — docs-site", 300)],
])

# ----------------------------------------------------------------- long days

_r = random.Random(15)
_fast = [("Slack", "#web (Channel) - Hatchery - Slack"), ("Messages", "Riya"),
         ("Spotify", "Spotify Premium")]
# A recorder that logs every focus change: nearly everything is 20-90 s, so
# "short" alone can't be the cue for a glance.
day("2026-12-16 morning", "frontend developer, focus-level recorder", [
    work(_r, [P("Linear", "Web — Triage", 4, 25, 90),
              P("Linear", "HAT-318 Date picker closes on scroll", 2, 20, 80),
              P("Google Chrome", "Issues · hatchery/web", 2, 20, 70)], 13, _fast, 0.1, edge=35),
    work(_r, [P("Visual Studio Code", "DatePicker.test.tsx — web", 4, 25, 90),
              P("Terminal", "web — vitest --watch — 160×45", 3, 20, 80),
              P("Visual Studio Code", "DatePicker.tsx — web", 3, 25, 90),
              P("Google Chrome", "Fake Timers | Vitest", 1, 20, 70)], 16, _fast, 0.1, edge=35),
    work(_r, [P("Figma", "Web forms – Figma", 4, 25, 90),
              P("Slack", "Noor Haddad (DM) - Hatchery - Slack", 3, 20, 75)], 11, _fast, 0.1, edge=35),
    work(_r, [P("Notion", "Release notes — web 4.12", 5, 30, 90),
              P("Google Chrome", "Comparing v4.11.0...main · hatchery/web", 3, 20, 80)], 12, _fast, 0.1, edge=35),
    work(_r, [P("Terminal", "web — npm run deploy:prod — 160×45", 3, 25, 90),
              P("Google Chrome", "Web vitals - Dashboards - Grafana", 3, 25, 90),
              P("Google Chrome", "Deployments – web – Vercel", 2, 20, 70)], 12, _fast, 0.1, edge=35),
])

_r = random.Random(16)
_mgr = [("Slack", "#leads (Channel) - Fieldline - Slack"), ("Messages", "Chris"),
        ("Mail", "Inbox — Work (4 unread)"), ("Calendar", "Calendar")]
day("2026-12-08 afternoon", "director with a stacked calendar", [
    work(_r, [P("zoom.us", "Zoom Meeting", 5, 300, 800),
              P("Notion", "Weekly leads sync — Dec 8", 3, 60, 180)], 7, _mgr, 0.2),
    work(_r, [P("Mail", "Inbox — Work (4 unread)", 4, 90, 240),
              P("Mail", "Re: Vendor renewal — Datadog", 3, 60, 200),
              P("Calendar", "Calendar", 1, 40, 90)], 6, _mgr, 0.1),
    work(_r, [P("Microsoft Teams", "Security review: SSO rollout | Microsoft Teams", 5, 400, 900),
              P("Google Chrome", "SSO rollout plan - Google Docs", 2, 60, 200)], 5, _mgr, 0.2),
    work(_r, [P("Google Chrome", "Q1 OKRs — Platform - Google Sheets", 4, 180, 480),
              P("Slack", "Priya Raman (DM) - Fieldline - Slack", 2, 40, 120)], 6, _mgr, 0.2),
    work(_r, [P("zoom.us", "Zoom Meeting", 5, 300, 900),
              P("Notion", "1:1 Marcus — running notes", 2, 60, 160)], 5, _mgr, 0.2),
    work(_r, [P("Google Chrome", "Jordan Bell – Scorecard – Greenhouse", 4, 120, 360),
              P("Google Chrome", "Jordan Bell – Resume.pdf", 2, 60, 150)], 4, _mgr, 0.1),
    work(_r, [P("Google Chrome", "Meet – Platform roadmap review", 5, 300, 800),
              P("Keynote", "Platform roadmap H1.key", 3, 120, 300)], 6, _mgr, 0.2),
    work(_r, [P("Linear", "Platform — Cycle 14", 4, 90, 300),
              P("Slack", "#platform (Channel) - Fieldline - Slack", 2, 40, 150)], 4, _mgr, 0.2),
])

_r = random.Random(17)
_studio = [("Slack", "#studio (Channel) - Brightline - Slack"), ("Messages", "Leo"),
           ("Spotify", "Spotify Premium"), ("Mail", "Inbox — Brightline")]
# Figma in four of six tasks, each time a different file or purpose.
day("2026-11-26 morning", "product designer, mobile app", [
    work(_r, [P("Figma", "Mobile onboarding v3 – Figma", 5, 200, 540),
              P("Safari", "Onboarding flows — Mobbin", 2, 60, 180)], 11, _studio, 0.2),
    work(_r, [P("zoom.us", "Zoom Meeting", 5, 300, 700),
              P("Figma", "Mobile onboarding v3 – Figma", 2, 60, 200)], 7, _studio, 0.1),
    work(_r, [P("Figma", "Icon library – Figma", 4, 120, 360),
              P("Finder", "Exports", 2, 30, 90),
              P("Slack", "#mobile-dev (Channel) - Brightline - Slack", 2, 40, 150)], 10, _studio, 0.15),
    work(_r, [P("Figma", "Interview synthesis — Nov – FigJam", 4, 180, 480),
              P("Notion", "User interviews — November", 3, 120, 300)], 9, _studio, 0.15),
    work(_r, [P("Linear", "BRT-540 Handoff: onboarding v3", 4, 90, 300),
              P("Figma", "Mobile onboarding v3 – Figma", 3, 60, 200)], 7, _studio, 0.15),
    work(_r, [P("Google Chrome", "spring campaign on Pinterest", 3, 90, 240),
              P("Figma", "Spring campaign moodboard – Figma", 4, 150, 420)], 9, _studio, 0.15),
])

_r = random.Random(18)
_close = [("Microsoft Teams", "Chat | Microsoft Teams"), ("Outlook", "Inbox - Northgate"),
          ("Messages", "Pat")]
# Month-end close: Excel in three tasks, each on its own workbook.
day("2026-12-01 morning", "senior accountant, month-end close", [
    work(_r, [P("Microsoft Excel", "Nov Bank Rec - Operating.xlsx", 5, 240, 600),
              P("Google Chrome", "Accounts – Commercial Banking – Wells Fargo", 3, 90, 240)], 12, _close, 0.15),
    work(_r, [P("Google Chrome", "Make Journal Entries - NetSuite", 4, 180, 480),
              P("Microsoft Excel", "Nov Accruals Schedule.xlsx", 4, 180, 480)], 12, _close, 0.15),
    work(_r, [P("Microsoft Excel", "Nov Flux Analysis.xlsx", 5, 240, 600),
              P("Outlook", "RE: Marketing spend variance — Nov", 2, 90, 240)], 10, _close, 0.15),
    work(_r, [P("Microsoft Teams", "Close check-in | Microsoft Teams", 5, 400, 900),
              P("Microsoft Excel", "Nov Close Checklist.xlsx", 2, 60, 200)], 5, _close, 0.1),
])

_r = random.Random(19)
_sup = [("Slack", "#support (Channel) - Brightwave - Slack"), ("Messages", "Kim"),
        ("Spotify", "Spotify Premium"), ("Google Chrome", "Views – Brightwave Support")]


def ticket(rng, num, subj, helper, n):
    t = f"#{num} {subj} – Brightwave Support"
    return work(rng, [P("Google Chrome", t, 5, 90, 300),
                      P("Google Chrome", helper, 3, 40, 180)], n, _sup, 0.15)


day("2026-11-20 afternoon", "support agent, long shift", [
    ticket(_r, 20502, "Export stuck at 99%", "Exports · Brightwave Admin", 9),
    ticket(_r, 20507, "Invoice shows wrong VAT number", "Customers – Brightwave – Stripe", 7),
    ticket(_r, 20511, "Team member can't see shared folder", "Workspaces · Brightwave Admin", 8),
    work(_r, [P("zoom.us", "Zoom Meeting", 5, 400, 900),
              P("Notion", "Support huddle — Nov 20", 2, 60, 180)], 5, _sup, 0.1),
    ticket(_r, 20519, "SSO login loops back to sign-in", "Okta Admin Console", 8),
    work(_r, [P("Google Chrome", "Support CSAT — November - Google Sheets", 4, 150, 400),
              P("Google Chrome", "Satisfaction – Explore – Brightwave Support", 3, 60, 200)], 6, _sup, 0.1),
    ticket(_r, 20524, "How do I cancel my trial?", "Billing · Brightwave Admin", 5),
    work(_r, [P("Google Chrome", "Edit article: Fixing SSO redirect loops – Brightwave Guide", 5, 150, 420),
              P("Google Chrome", "Okta Admin Console", 2, 40, 150)], 7, _sup, 0.1),
    ticket(_r, 20530, "Webhook deliveries failing since Tuesday", "Webhooks · Brightwave Admin", 8),
])

# ------------------------------------------------------------ very long days

_r = random.Random(20)
_dev = [("Slack", "#api (Channel) - Kitewire - Slack"), ("Messages", "Jess"),
        ("Spotify", "Spotify Premium"), ("Mail", "Inbox — Kitewire"),
        ("Calendar", "Calendar")]
# The pairing call is about a different bug than the code written just before
# it, and the incident arrives mid-morning with no warning in the log.
day("2026-12-14 morning", "backend developer, full morning", [
    work(_r, [P("Mail", "Inbox — Kitewire", 4, 60, 180),
              P("Slack", "#api (Channel) - Kitewire - Slack", 4, 40, 160),
              P("Slack", "Owen Brandt (DM) - Kitewire - Slack", 2, 30, 100)], 8, _dev, 0.0),
    work(_r, [P("zoom.us", "Zoom Meeting", 6, 240, 420),
              P("Linear", "API — Cycle 22", 2, 40, 100)], 4, _dev, 0.1),
    work(_r, [P("Google Chrome", "Cursor pagination for /v2/events by obrandt · Pull Request #2291 · kitewire/api", 5, 120, 330),
              P("Visual Studio Code", "events_handler.rs — api", 2, 50, 150),
              P("Terminal", "api — git checkout pr-2291 — 160×48", 1, 30, 80)], 8, _dev, 0.15),
    work(_r, [P("Visual Studio Code", "cursor.rs — api", 5, 150, 420),
              P("Terminal", "api — cargo test — 160×48", 3, 40, 150),
              P("Google Chrome", "localhost:8080/v2/projects?limit=50", 2, 30, 90),
              P("Google Chrome", "QueryBuilder in sqlx - Rust", 1, 40, 150),
              P("Visual Studio Code", "projects_handler.rs — api", 2, 60, 240)], 20, _dev, 0.15),
    work(_r, [P("zoom.us", "Zoom Meeting", 5, 240, 540),
              P("Visual Studio Code", "rate_limit.rs — api", 3, 60, 200),
              P("Terminal", "api — cargo run --bin loadgen — 160×48", 1, 40, 120)], 8, _dev, 0.1),
    work(_r, [P("Visual Studio Code", "20261214_add_events_created_at_idx.sql — api", 5, 100, 300),
              P("Terminal", "api — psql kitewire_dev — 160×48", 4, 50, 160)], 8, _dev, 0.1),
    work(_r, [P("Google Chrome", "[Triggered] API p99 latency > 2s - PagerDuty", 3, 40, 150),
              P("Google Chrome", "API latency - Dashboards - Grafana", 4, 60, 200),
              P("Terminal", "~ — kubectl -n api logs — 160×48", 3, 40, 180),
              P("Slack", "#incident-4471 (Channel) - Kitewire - Slack", 4, 40, 180)], 16, _dev, 0.0),
    work(_r, [P("Notion", "Postmortem: API latency 2026-12-14", 5, 150, 360),
              P("Google Chrome", "API latency - Dashboards - Grafana", 2, 40, 120)], 8, _dev, 0.15),
    work(_r, [P("Google Chrome", "Meet – Owen / Jess 1:1", 6, 300, 700),
              P("Notion", "1:1 Owen — notes", 2, 40, 120)], 4, _dev, 0.0),
    work(_r, [P("Linear", "API — Cycle 23 (planning)", 5, 90, 240),
              P("Linear", "API-1290 Paginate /v2/projects", 2, 30, 120)], 8, _dev, 0.15),
])

_r = random.Random(21)
_desk2 = [("Messages", "Ruth"), ("Slack", "#newsroom (Channel) - Ledger Weekly - Slack"),
          ("Spotify", "Spotify Premium")]
day("2026-11-30 morning", "features editor at a weekly", [
    work(_r, [P("Mail", "Inbox — Ledger Weekly (41 unread)", 4, 60, 200),
              P("Mail", "Pitch: The last cobbler on Hartley Street", 2, 50, 150),
              P("Mail", "Re: Pitch — night buses", 2, 50, 150)], 12, _desk2, 0.1),
    work(_r, [P("Google Chrome", "Night buses (Okafor) — edit 1 - Google Docs", 5, 180, 420),
              P("Google Chrome", "Night Bus Routes | Transport for London", 2, 40, 140)], 15, _desk2, 0.15),
    work(_r, [P("Safari", "Urban Noise and Sleep: A Review — PMC", 3, 90, 300),
              P("Notion", "Sleep piece — research", 4, 90, 240),
              P("Safari", "Google Scholar", 2, 30, 100)], 13, _desk2, 0.15),
    work(_r, [P("zoom.us", "Zoom Meeting", 5, 300, 600),
              P("Notion", "Interview — Dr. Hana Iwasaki", 3, 60, 180)], 6, _desk2, 0.0),
    work(_r, [P("Ulysses", "Sleep piece — draft", 6, 200, 480),
              P("Notion", "Interview — Dr. Hana Iwasaki", 2, 40, 150)], 15, _desk2, 0.15),
    work(_r, [P("Google Chrome", "Edit Post “The Sleepless City” ‹ Ledger Weekly — WordPress", 4, 90, 240),
              P("Google Chrome", "Media Library ‹ Ledger Weekly — WordPress", 2, 30, 100)], 9, _desk2, 0.1),
    work(_r, [P("Google Chrome", "Create Post | Buffer", 4, 60, 180),
              P("Google Chrome", "Ledger Weekly (@ledgerweekly) / X", 2, 30, 100)], 8, _desk2, 0.1),
])

_r = random.Random(22)
_vp = [("Slack", "#exec (Channel) - Quarry - Slack"), ("Messages", "Ben"),
       ("Mail", "Inbox — Quarry (9 unread)"), ("Calendar", "Calendar")]
# Meetings back to back on the same tool, each with its own notes page: the
# notes title is all that changes between two Zoom calls.
day("2027-01-12 morning", "VP of product, meetings all morning", [
    work(_r, [P("Mail", "Inbox — Quarry (9 unread)", 4, 50, 180),
              P("Calendar", "Calendar", 2, 30, 80),
              P("Slack", "#exec (Channel) - Quarry - Slack", 2, 30, 120)], 10, _vp, 0.0),
    work(_r, [P("Notion", "Product leads — Jan 12", 2, 50, 150),
              P("zoom.us", "Zoom Meeting", 5, 180, 420)], 9, _vp, 0.15),
    work(_r, [P("Notion", "1:1 Dana — running notes", 2, 50, 150),
              P("zoom.us", "Zoom Meeting", 5, 150, 400)], 7, _vp, 0.15),
    work(_r, [P("Google Chrome", "Pricing experiment — results - Google Sheets", 4, 90, 260),
              P("Google Chrome", "Pricing test readout - Google Docs", 3, 90, 240)], 10, _vp, 0.15),
    work(_r, [P("Microsoft Teams", "Partner sync: Halcyon Health | Microsoft Teams", 5, 240, 540),
              P("Google Chrome", "Halcyon Health – Account – Salesforce", 2, 40, 150)], 8, _vp, 0.15),
    work(_r, [P("Keynote", "Board update Q4.key", 5, 120, 360),
              P("Google Chrome", "Q4 metrics - Looker", 3, 40, 150)], 14, _vp, 0.15),
    work(_r, [P("Google Chrome", "Meet – Design crit: Reports v2", 5, 240, 480),
              P("Figma", "Reports v2 – Figma", 3, 60, 200)], 8, _vp, 0.15),
    work(_r, [P("Mail", "Re: Board deck — draft for review", 4, 90, 240),
              P("Keynote", "Board update Q4.key", 3, 60, 200)], 7, _vp, 0.15),
    work(_r, [P("Notion", "Hiring sync — PM roles", 2, 50, 150),
              P("zoom.us", "Zoom Meeting", 5, 240, 480),
              P("Google Chrome", "Pipeline – Product Manager – Greenhouse", 2, 50, 150)], 8, _vp, 0.1),
])


# ------------------------------------------------------------------- output

def build(idx, d):
    timeline = []
    starts = []
    t = 0
    prev = None
    for k, task in enumerate(d["tasks"]):
        assert task, d["who"]
        assert task[0][2] >= BRIEF and task[-1][2] >= BRIEF, \
            f'{d["who"]}: task {k + 1} opens or closes on a glance'
        assert sum(e[2] for e in task) >= 60, f'{d["who"]}: task {k + 1} under a minute'
        starts.append(t)
        for app, title, sec in task:
            # A recorder merges consecutive focus on the same window, so two
            # identical neighbours would be a log no host ever sends.
            assert (app, title) != prev, f'{d["who"]}: repeated window {title!r}'
            assert isinstance(sec, int) and sec > 0
            timeline.append({"t": hms(t), "app": app, "title": title, "seconds": sec})
            prev = (app, title)
            t += sec
    n = len(timeline)
    assert 5 <= n <= 120, f'{d["who"]}: {n} entries'
    tasks = len(d["tasks"])
    end = hms(t)
    return {
        "id": f"sg-{idx:02d}",
        "request": {"recording": d["recording"], "duration": end, "timeline": timeline},
        "label": {"end": end, "tasks": [max(1, tasks - 1), tasks + 2],
                  "boundaries": [hms(s) for s in starts[1:]]},
    }


def main():
    cases = [build(i + 1, d) for i, d in enumerate(DAYS)]
    with open(OUT, "w", encoding="utf-8", newline="\n") as f:
        for c in cases:
            f.write(json.dumps(c, separators=(",", ":"), ensure_ascii=False) + "\n")
    for c, d in zip(cases, DAYS):
        print(f'{c["id"]}  {len(c["request"]["timeline"]):3d} entries  '
              f'{len(d["tasks"]):2d} tasks  {c["label"]["end"]:>8}  {d["who"]}')


if __name__ == "__main__":
    main()
