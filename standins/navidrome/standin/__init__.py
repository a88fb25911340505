"""A small Navidrome stand-in: Navidrome's database shape, its /auth routes and a Subsonic subset."""
