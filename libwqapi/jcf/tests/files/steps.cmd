#!/bin/sh
# Three steps: the second and third depend on earlier ones and inherit
# notification, checkpoint and restart from the step before.
# @ job_name = chain
# @ step_name = prepare
# @ executable = /bin/true
# @ notification = never
# @ checkpoint = interval
# @ restart = no
# @ class = small
# @ queue
# @ step_name = compute
# @ dependency = (prepare == 0)
# @ executable = /bin/false
# @ queue
# @ step_name = report
# @ dependency = (prepare == 0) && (compute != CC_NOTRUN)
# @ notification = error
# @ queue
echo done
