// The launcher's failure notice: a desktop notification and a line in the journal.
#include "notice.h"

#include <syslog.h>
#include <systemd/sd-journal.h>

#include "xdg/notify.h"

namespace kovelrun {

void NoticeFailure(const std::string &title, const std::string &reason)
{
    sd_journal_send("MESSAGE=kovelrun: %s", reason.c_str(), "PRIORITY=%i", LOG_ERR, "SYSLOG_IDENTIFIER=kovelrun",
                    nullptr);
    xdg::Notify("kovelrun", "dialog-error", title + " cannot be started", reason);
}

} // namespace kovelrun
