# The class comes from the owner's user stanza; its limits cut the file's.
# @ executable = /bin/true
# @ wall_clock_limit = 10:00:00,9:00:00
# @ group = physics
# @ queue
