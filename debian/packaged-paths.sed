# The packaged places of what deploy/ names under /opt/quorvane: the program in /usr/bin, the skill
# list in /etc/quorvane, everything else (the agent directory, the service user's files) under
# /var/lib/quorvane. debian/rules fails when an /opt/ path is left over.
s|/opt/quorvane/agent/portfolio-agent|/usr/bin/portfolio-agent|g
s|/opt/quorvane/skill\.md|/etc/quorvane/skill.md|g
s|/opt/quorvane/|/var/lib/quorvane/|g
s|/opt/quorvane\b|/var/lib/quorvane|g
