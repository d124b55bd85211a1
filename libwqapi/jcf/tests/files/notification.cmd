# @ executable = /bin/true
# @ Notification = ALWAYS
# @ hold = usersys
# @ startdate = 12/31/2030 10:00
# @ queue
# @ notification = start
# @ queue
# @ notification = never
# @ startdate = 08:00
# @ queue
