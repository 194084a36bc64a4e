// Big files read in parts: given back by their opener, each part counted by whichever thread takes
// it, borrowing the file where its opener's table is not its own, and the file closed in that table.
#include <exception>

#include "runner/work.h"

namespace filecsv {

bool give_for_parts(Work& work, std::size_t n, File& file, std::uint64_t size, Tools& tools) {
  Done done;
  done.kind = DoneKind::big;
  done.entry = n;
  done.size = size;
  if (tools.own_table) {
    // Only this thread can close a file of its own table: it keeps it until the parts are counted.
    if (tools.lending == MOST_LENT) return false;
    Lent* lent = tools.lent;
    while (lent->entry != SIZE_MAX) ++lent;
    lent->entry = n;
    lent->file.handle = file.handle;
    file.handle = -1;
    lent->loan = lend_file(lent->file);
    ++tools.lending;
    done.kept = &lent->file;
    done.loan = lent->loan;
    done.own_table = true;
    done.opener = tools.number;
  } else {
    // In the shared table, the plan keeps the file and closes it.
    done.loan = work.own_tables ? lend_file(file) : Loan{tools.holder, file.handle, 0};
    done.handle = file.handle;
    file.handle = -1;
  }
  give_back(work.pool, done);
  return true;
}

Done read_part(Work& work, const Job& job, Tools& tools) {
  Done done;
  done.kind = DoneKind::part;
  done.entry = job.entry;
  done.part = job.part;
  // The opener's table holds the file until every part is counted.
  const bool borrow = (job.own_table || tools.own_table) && job.loan.holder != tools.holder;
  {
    File borrowed;  // closed before it is given back
    if (borrow && !work.calls.borrow(job.loan, borrowed)) {
      done.kind = DoneKind::returned;
    } else {
      try {
        done.count = work.calls.count(borrow ? borrowed : *job.file, job.begin, job.end,
                                      *tools.block, &work.pool.stop);
      } catch (...) {
        done.kind = DoneKind::failed;
        done.failure = std::current_exception();
      }
    }
  }
  return done;
}

void close_lent(Tools& tools, std::size_t entry) {
  for (Lent& lent : tools.lent) {
    if (lent.entry != entry) continue;
    end_loan(lent.loan);
    File closing;
    closing.handle = lent.file.handle;
    lent.file.handle = -1;
    lent.entry = SIZE_MAX;
    --tools.lending;
    return;
  }
}

Done untouched(const Job& job) {
  Done done;
  done.kind = job.kind == JobKind::part ? DoneKind::returned : DoneKind::unmeasured;
  done.ends_job = job.kind != JobKind::part;
  done.entries = job.entries;
  done.entry = job.entry;
  done.part = job.part;
  return done;
}

}  // namespace filecsv
