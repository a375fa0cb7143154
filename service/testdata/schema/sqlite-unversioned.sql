-- A database as the last build before schema versions made it on
-- SQLite. Tokens are fixture-token-<name>; invite codes are in
-- schema_fixture.h.
CREATE TABLE rooms (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  revision INTEGER NOT NULL,
  active INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE members (
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  room_id TEXT NOT NULL REFERENCES rooms(id) ON DELETE CASCADE,
  token_hash TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  status TEXT NOT NULL,
  text TEXT NOT NULL,
  photo TEXT,
  updated INTEGER NOT NULL,
  seen INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX members_room ON members(room_id);
CREATE TABLE invites (
  code_hash TEXT PRIMARY KEY,
  room_id TEXT NOT NULL REFERENCES rooms(id) ON DELETE CASCADE,
  expires INTEGER NOT NULL
);
CREATE INDEX invites_room ON invites(room_id);
CREATE INDEX invites_expires ON invites(expires);
CREATE INDEX rooms_active ON rooms(active);
INSERT INTO rooms (id, title, revision, active) VALUES ('0b6c3a52-6f1e-4d6a-9c43-1f5e8a2d7b10', 'Свои', 7, 1799999000);
INSERT INTO rooms (id, title, revision, active) VALUES ('5d1f0e77-2a9b-4c3e-8f60-7e4b9c1a2d33', 'Работа', 2, 1799999000);
INSERT INTO members (id, room_id, token_hash, name, status, text, photo, updated, seen) VALUES ('9a1e2c3d-4b5f-4a6b-8c7d-0e1f2a3b4c5d', '0b6c3a52-6f1e-4d6a-9c43-1f5e8a2d7b10', 'bee486207ca97b8cbeb885772d2defa7857b4219b4d2d2caa69623245ce82113', 'Анна', 'here', 'Пью чай', '/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAYEBQYFBAYGBQYHBwYIChAKCgkJChQODwwQFxQYGBcUFhYaHSUfGhsjHBYWICwgIyYnKSopGR8tMC0oMCUoKSj/2wBDAQcHBwoIChMKChMoGhYaKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCj/wAARCAAIAAgDASIAAhEBAxEB/8QAFQABAQAAAAAAAAAAAAAAAAAAAAb/xAAUEAEAAAAAAAAAAAAAAAAAAAAA/8QAFAEBAAAAAAAAAAAAAAAAAAAABf/EABQRAQAAAAAAAAAAAAAAAAAAAAD/2gAMAwEAAhEDEQA/AJQA0If/2Q==', 1799990000, 1799990500);
INSERT INTO members (id, room_id, token_hash, name, status, text, photo, updated, seen) VALUES ('1b2c3d4e-5f60-4172-8394-a5b6c7d8e9f0', '0b6c3a52-6f1e-4d6a-9c43-1f5e8a2d7b10', '6ab51213ef8a27ac730055597a6fdccbe55c9848928642a1d29050c33852b78f', 'Борис', 'busy', '', NULL, 1799990100, 1799990600);
INSERT INTO members (id, room_id, token_hash, name, status, text, photo, updated, seen) VALUES ('2c3d4e5f-6071-4283-94a5-b6c7d8e9f001', '0b6c3a52-6f1e-4d6a-9c43-1f5e8a2d7b10', 'ec2d0c529e607d382cc6f0eb67623e2e521714d850b6fd38a3b9f8b0cdaeba5c', 'Вера', 'rest', 'It''s late.
Сплю', NULL, 1799990200, 1799990700);
INSERT INTO members (id, room_id, token_hash, name, status, text, photo, updated, seen) VALUES ('3d4e5f60-7182-4394-a5b6-c7d8e9f00112', '5d1f0e77-2a9b-4c3e-8f60-7e4b9c1a2d33', '631dc6f9b9b087ea58c77b71eeef179ec8d15651d709a34eb0eab6323457c331', 'Глеб', 'away', 'На встрече', NULL, 1799990300, 1799990800);
INSERT INTO invites (code_hash, room_id, expires) VALUES ('f35f8cad6cf1ee9e906d106b28f1d197dd9c3eeb38a99aec1c12582666eac977', '0b6c3a52-6f1e-4d6a-9c43-1f5e8a2d7b10', 1900000000);
INSERT INTO invites (code_hash, room_id, expires) VALUES ('95ae9a9ff8c76f2f89d537f0ef500251cdfb66683825b74641c69e3d95086050', '0b6c3a52-6f1e-4d6a-9c43-1f5e8a2d7b10', 1700000000);
