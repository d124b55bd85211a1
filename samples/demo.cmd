# The demo's sample job: three steps. "hello" and "goodbye" each print one
# line with /bin/echo; "pause" sleeps a few seconds, so that the job can be
# seen running; "goodbye" runs only once "pause" has ended with status 0.
# Output and error files land in the directory the job was submitted from.
#
# @ job_name   = demo
# @ step_name  = hello
# @ executable = /bin/echo
# @ arguments  = hello from step $(stepid) of job $(host).$(jobid)
# @ output     = demo.$(jobid).$(stepid).out
# @ error      = demo.$(jobid).$(stepid).err
# @ queue
# @ step_name  = pause
# @ executable = /bin/sleep
# @ arguments  = 4
# @ output     = /dev/null
# @ error      = demo.$(jobid).$(stepid).err
# @ queue
# @ step_name  = goodbye
# @ dependency = (pause == 0)
# @ executable = /bin/echo
# @ arguments  = goodbye from step $(stepid) of job $(host).$(jobid)
# @ output     = demo.$(jobid).$(stepid).out
# @ error      = demo.$(jobid).$(stepid).err
# @ queue
