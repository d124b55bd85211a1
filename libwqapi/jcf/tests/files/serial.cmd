#!/bin/ksh
# A plain serial job as the monitor's builder writes it.
# @ job_name = nightly
# @ job_type = serial
# @ executable = /bin/date
# @ arguments = -u +%s
# @ input = /dev/null
# @ output = $(job_name).$(jobid).$(stepid).out
# @ error = $(job_name).$(jobid).$(stepid).err
# @ initialdir = /tmp
# @ notify_user = alice@example.com
# @ user_priority = 70
# @ class = No_Class
# @ account_no = acct-42
# @ comment = built by $(user) on $(host)
# @ notification = complete
# @ checkpoint = no
# @ queue

echo "never reached: the executable runs instead"
