# The demo's sample job: two steps, each printing one line with /bin/echo.
# Output and error files land in the directory the job was submitted from
# (scripts/demo submits from its temporary cluster directory).
#
# @ job_name   = demo
# @ step_name  = hello
# @ executable = /bin/echo
# @ arguments  = hello from step $(stepid) of job $(host).$(jobid)
# @ output     = demo.$(jobid).$(stepid).out
# @ error      = demo.$(jobid).$(stepid).err
# @ queue
# @ step_name  = goodbye
# @ executable = /bin/echo
# @ arguments  = goodbye from step $(stepid) of job $(host).$(jobid)
# @ output     = demo.$(jobid).$(stepid).out
# @ error      = demo.$(jobid).$(stepid).err
# @ queue
