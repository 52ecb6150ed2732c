// The Site page: the check of the site file and what a logon will do on this machine (and
// for a user).
"use strict";

desk.sitePage = (function () {
    const el = desk.el;

    function render(site) {
        const body = desk.clear(document.getElementById("site-body"));
        const domain = site.domain;
        desk.append(body, [
            el("p", { id: "site-verdict", class: site.sound ? "sound" : "unsound" },
               site.sound ? "The site file is sound." : "The site file is not sound: see the findings."),
            el("dl", { class: "facts" },
               el("dt", {}, "Site file"), el("dd", {}, desk.orNone(site.site_file, "(none)")),
               el("dt", {}, "Domain"), el("dd", {}, desk.orNone(domain.source, "(none)"),
                                          domain.kind ? " (" + domain.kind + ")" : null),
               el("dt", {}, "Followed"), el("dd", {}, domain.followed ? "yes" : "no")),
            el("h3", {}, "Findings"),
            site.findings.length
                ? desk.table("", [
                    ["Severity", f => el("span", { class: "severity severity-" + f.severity }, f.severity)],
                    ["Where", f => desk.orNone(f.where, "")],
                    ["Message", f => f.message],
                ], site.findings)
                : el("p", { class: "quiet" }, "None."),
            el("h3", {}, "What a logon will do"),
            el("ol", { id: "site-logon" }, site.logon.map(line => el("li", {}, line))),
        ]);
    }

    async function load() {
        desk.showError("site-error", null);
        const user = document.getElementById("site-user").value.trim();
        const result = await desk.run(["site", "check", "--json"].concat(user ? ["--user", user] : []));
        // 1: errors, 3: warnings alone; either way the document says which.
        if (!result.document) {
            desk.clear(document.getElementById("site-body"));
            desk.showError("site-error", result.message || "deskctl site check wrote no document");
            return;
        }
        render(result.document);
    }

    function start() {
        document.getElementById("site-reload").addEventListener("click", load);
    }

    return { start, load };
})();
