// The Domain page: the domain in effect (where it comes from, its kind), its applications,
// users and folder trees, and every warning of its check, with a search over all of it.
"use strict";

desk.domainPage = (function () {
    const el = desk.el;

    function warnings(lines) {
        return (lines || []).map(line => el("div", { class: "warning" }, line));
    }

    function tree(folder) {
        return el("ul", { class: "tree" },
                  folder.folders.map(inner => el("li", { class: "folder" }, inner.title, tree(inner))),
                  folder.applications.map(app => el("li", { class: "application" }, desk.code(app.id), " ", app.title)));
    }

    function render(report) {
        const body = desk.clear(document.getElementById("domain-body"));
        const where = report.domain;
        desk.append(body, [
            el("h2", {}, report.faulty ? "A faulty domain" : "Domain " + report.name),
            el("dl", { class: "facts" },
               el("dt", {}, "Location"), el("dd", { id: "domain-location" }, where.location),
               el("dt", {}, "Kind"), el("dd", {}, where.kind),
               el("dt", {}, "Named by"), el("dd", {}, where.source),
               el("dt", {}, "Site file"), el("dd", {}, desk.orNone(where.site_file, "(none)")),
               report.faulty ? null : [
                   el("dt", {}, "Controller"), el("dd", {}, report.controller),
                   el("dt", {}, "Logon server"), el("dd", {}, desk.orNone(report.logon_server, "(none)")),
               ]),
            el("h3", {}, "Warnings of the check"),
            report.warnings.length ? el("div", { id: "domain-warnings" }, warnings(report.warnings))
                                   : el("p", { class: "quiet" }, "The check finds nothing."),
        ]);
        if (report.faulty)
            return;
        desk.append(body, [
            el("h3", {}, "Applications"),
            desk.table("searchable", [
                ["ID", app => desk.code(app.id)],
                ["Title", app => app.title],
                ["Folders", app => app.folders.length ? app.folders.join(" \u203a ") : el("span", { class: "quiet" }, "the desktop")],
                ["Linux command", app => desk.code(desk.orNone(app.linux_exec, ""))],
                ["Users", app => [desk.list(app.users, "(nobody)"), warnings(app.warnings)]],
            ], report.applications),
            el("h3", {}, "Users"),
            desk.table("searchable", [
                ["User", user => user.name],
                ["Applications", user => desk.list(user.applications, "(none)")],
                ["Own parameters", user => [
                    user.parameters.map(p => el("div", {}, desk.code(p.application + " " + p.name), " = ", p.value,
                                                el("span", { class: "quiet" }, p.domain_value === null
                                                    ? " (the domain sets none)" : " (the domain's: " + p.domain_value + ")"))),
                    warnings(user.warnings)]],
            ], report.users),
            el("h3", {}, "Folders"),
            el("div", { class: "searchable-tree" }, tree(report.folders)),
        ]);
        filter();
    }

    // Hides the rows and tree items whose text does not hold the search words.
    function filter() {
        const words = document.getElementById("domain-search").value.trim().toLowerCase();
        const body = document.getElementById("domain-body");
        for (const row of body.querySelectorAll("table.searchable tbody tr"))
            row.hidden = words !== "" && !row.textContent.toLowerCase().includes(words);
        for (const item of body.querySelectorAll(".searchable-tree li.application"))
            item.hidden = words !== "" && !item.textContent.toLowerCase().includes(words);
    }

    async function load() {
        desk.showError("domain-error", null);
        const result = await desk.run(["domain", "report", "--json"]);
        if (result.document) {
            render(result.document);
            desk.setReport(result.document);
        }
        if (result.status !== 0)
            desk.showError("domain-error", result.message);
        else if (!result.document)
            desk.showError("domain-error", "deskctl domain report wrote no document");
    }

    function start() {
        document.getElementById("domain-search").addEventListener("input", filter);
        document.getElementById("domain-reload").addEventListener("click", load);
        return load();
    }

    return { start, load };
})();
