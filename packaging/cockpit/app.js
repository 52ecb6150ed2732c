// Starts the pages and switches between them; the page shown follows the location's path
// (#/preview and so on), so that a link or a reload keeps it.
"use strict";

(function () {
    const pages = {
        domain: desk.domainPage,
        preview: desk.previewPage,
        change: desk.changePage,
        fleet: desk.fleetPage,
        site: desk.sitePage,
    };
    const loaded = new Set();

    function show(name) {
        if (!(name in pages))
            name = "domain";
        for (const key of Object.keys(pages))
            document.getElementById("page-" + key).hidden = key !== name;
        for (const tab of document.querySelectorAll("#tabs button"))
            tab.classList.toggle("active", tab.dataset.page === name);
        document.body.dataset.page = name;
        // The journal and the site file are read when their page is first opened.
        if (!loaded.has(name) && (name === "fleet" || name === "site"))
            pages[name].load();
        loaded.add(name);
    }

    function start() {
        for (const page of Object.values(pages))
            page.start();
        for (const tab of document.querySelectorAll("#tabs button"))
            tab.addEventListener("click", () => cockpit.location.go([tab.dataset.page]));
        cockpit.addEventListener("locationchanged", () => show(cockpit.location.path[0]));
        show(cockpit.location.path[0]);
        document.body.dataset.ready = "yes";
    }

    document.addEventListener("DOMContentLoaded", start);
})();
