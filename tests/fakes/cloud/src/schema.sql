-- Tables, row-level security and remote procedures of the fake hosted database.
-- Requests run as role "authenticated" (a user's JWT) or "anon" (the anon key), with the JWT's
-- claims in request.jwt.claims; the admin API runs as the owner and bypasses the policies.

SET TIME ZONE 'UTC';

CREATE SCHEMA auth;

CREATE FUNCTION auth.uid() RETURNS uuid LANGUAGE sql STABLE AS $$
  SELECT nullif(nullif(current_setting('request.jwt.claims', true), '')::json->>'sub', '')::uuid
$$;

CREATE FUNCTION auth.jwt() RETURNS json LANGUAGE sql STABLE AS $$
  SELECT coalesce(nullif(current_setting('request.jwt.claims', true), ''), '{}')::json
$$;

CREATE ROLE anon NOLOGIN;
CREATE ROLE authenticated NOLOGIN;
GRANT USAGE ON SCHEMA public, auth TO anon, authenticated;

CREATE TABLE accounts (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  name text NOT NULL DEFAULT '',
  slug text UNIQUE,
  email text,
  picture_url text,
  first_name text,
  last_name text,
  is_personal_account boolean NOT NULL DEFAULT false,
  primary_owner_user_id uuid NOT NULL DEFAULT auth.uid(),
  theme jsonb,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE accounts_memberships (
  account_id uuid NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  user_id uuid NOT NULL,
  account_role text NOT NULL DEFAULT 'member',
  created_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (account_id, user_id)
);

-- The accounts a user belongs to; owner rights, so that policies can use it without recursion.
CREATE FUNCTION auth.my_accounts() RETURNS SETOF uuid LANGUAGE sql STABLE SECURITY DEFINER AS $$
  SELECT account_id FROM public.accounts_memberships WHERE user_id = auth.uid()
  UNION SELECT id FROM public.accounts WHERE primary_owner_user_id = auth.uid()
$$;

CREATE FUNCTION auth.owns_account(a uuid) RETURNS boolean LANGUAGE sql STABLE SECURITY DEFINER AS $$
  SELECT EXISTS (SELECT 1 FROM public.accounts WHERE id = a AND primary_owner_user_id = auth.uid())
      OR EXISTS (SELECT 1 FROM public.accounts_memberships WHERE account_id = a AND user_id = auth.uid() AND account_role = 'owner')
$$;

CREATE TABLE worker_tasks (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  user_id uuid NOT NULL DEFAULT auth.uid(),
  org_uuid uuid,
  status text NOT NULL DEFAULT 'pending',
  trigger_type text NOT NULL DEFAULT 'manual',
  context text DEFAULT '',
  summary text,
  priority text DEFAULT 'low',
  title text NOT NULL DEFAULT '',
  scheduled_for timestamptz,
  parent_task_id uuid REFERENCES worker_tasks(id) ON DELETE SET NULL,
  completion_date timestamptz,
  seen boolean NOT NULL DEFAULT false,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE app_calendar_events (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  user_id uuid NOT NULL DEFAULT auth.uid(),
  summary text,
  description text,
  start_time timestamptz,
  end_time timestamptz,
  recurrence_rule text,
  recurrence_interval interval,
  next_occurrence timestamptz,
  follow_up_task_id uuid,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE app_calendar_event_links (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  event_id uuid NOT NULL REFERENCES app_calendar_events(id) ON DELETE CASCADE,
  user_id uuid NOT NULL DEFAULT auth.uid(),
  provider text NOT NULL,
  provider_event_id text,
  created_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE app_ping_channels (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  org_uuid uuid NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  name text NOT NULL,
  description text,
  is_dm boolean NOT NULL DEFAULT false,
  is_default boolean NOT NULL DEFAULT false,
  team_id uuid,
  created_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE app_ping (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  channel_id uuid NOT NULL REFERENCES app_ping_channels(id) ON DELETE CASCADE,
  user_id uuid NOT NULL DEFAULT auth.uid(),
  content text NOT NULL DEFAULT '',
  parent_id uuid REFERENCES app_ping(id) ON DELETE CASCADE,
  is_ai_response boolean NOT NULL DEFAULT false,
  is_edited boolean NOT NULL DEFAULT false,
  is_deleted boolean NOT NULL DEFAULT false,
  reply_count integer NOT NULL DEFAULT 0,
  created_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE app_docs2_files (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  org_uuid uuid NOT NULL,
  user_id uuid DEFAULT auth.uid(),
  title text,
  filename text,
  file_type text,
  size bigint,
  num_pages integer,
  num_tokens integer,
  summary text,
  toc jsonb,
  -- a text ("ready") or {step, status, progress, message} while processing
  status jsonb NOT NULL DEFAULT '"ready"',
  team_ids jsonb,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE app_docs2_pages (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  file_id uuid NOT NULL REFERENCES app_docs2_files(id) ON DELETE CASCADE,
  page_num integer NOT NULL,
  content text NOT NULL DEFAULT '',
  embedding float8[]
);

CREATE TABLE app_docs_collections (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  org_uuid uuid NOT NULL,
  user_id uuid NOT NULL DEFAULT auth.uid(),
  title text NOT NULL,
  description text,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE app_docs_collections_membership (
  collection_id uuid NOT NULL REFERENCES app_docs_collections(id) ON DELETE CASCADE,
  file_id uuid NOT NULL REFERENCES app_docs2_files(id) ON DELETE CASCADE,
  created_by uuid DEFAULT auth.uid(),
  created_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (collection_id, file_id)
);

CREATE TABLE app_mail_contact (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  org_uuid uuid,
  user_id uuid NOT NULL DEFAULT auth.uid(),
  name text,
  first_name text,
  last_name text,
  email text,
  enterprise text,
  job_title text,
  relation_with_me text,
  phone text,
  contact_type text,
  notes text,
  "linkedIn" text,
  website text,
  address text,
  description text,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE notifications (
  id bigint GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
  account_id uuid NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  org_uuid uuid,
  type text NOT NULL DEFAULT 'info',
  title text,
  body text,
  app text,
  link text,
  in_app boolean NOT NULL DEFAULT true,
  dismissed boolean NOT NULL DEFAULT false,
  created_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE app_chat (
  id text PRIMARY KEY,
  org_uuid uuid,
  user_id uuid NOT NULL DEFAULT auth.uid(),
  title text,
  messages jsonb NOT NULL DEFAULT '[]',
  message_count integer NOT NULL DEFAULT 0,
  summary text,
  options jsonb,
  vexo_activated boolean NOT NULL DEFAULT false,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE accounts_settings (
  user_id uuid PRIMARY KEY DEFAULT auth.uid(),
  memory jsonb NOT NULL DEFAULT '{}',
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE app_chat_generic_tools (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  name text NOT NULL,
  image_url text,
  active boolean NOT NULL DEFAULT true
);

CREATE TABLE accounts_org_settings (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  user_id uuid NOT NULL DEFAULT auth.uid(),
  org_id uuid NOT NULL,
  integration_credentials jsonb NOT NULL DEFAULT '{}',
  UNIQUE (user_id, org_id)
);

CREATE TABLE workers_settings (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  worker_id uuid NOT NULL UNIQUE,
  manager_id uuid,
  org_id uuid,
  created_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE worker_memory (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  user_id uuid NOT NULL DEFAULT auth.uid(),
  org_uuid uuid NOT NULL,
  key text NOT NULL,
  value text,
  category text NOT NULL DEFAULT 'deep_memory',
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  UNIQUE (user_id, org_uuid, key)
);

-- Notes and their folders, shared by the members of an organisation.
CREATE TABLE app_folder (
  id text PRIMARY KEY,
  user_id uuid NOT NULL DEFAULT auth.uid(),
  org_uuid uuid NOT NULL,
  name text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE app_note (
  id text PRIMARY KEY,
  user_id uuid NOT NULL DEFAULT auth.uid(),
  org_uuid uuid NOT NULL,
  folder_id text,
  title text NOT NULL DEFAULT '',
  body text NOT NULL DEFAULT '',
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE vexo_skills (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  skill_id text NOT NULL,
  user_id uuid NOT NULL DEFAULT auth.uid(),
  org_uuid uuid NOT NULL,
  title text NOT NULL,
  problem text NOT NULL,
  solution text NOT NULL,
  tags jsonb NOT NULL DEFAULT '[]',
  category text NOT NULL DEFAULT 'other',
  icon text,
  favicon_url text,
  times_used integer NOT NULL DEFAULT 0,
  public boolean NOT NULL DEFAULT false,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  UNIQUE (user_id, org_uuid, skill_id)
);

-- Meeting recaps of an organisation; the calendar event of a recap holds its meeting address.
CREATE TABLE app_recap_events (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  org_uuid uuid NOT NULL,
  meeting_url text,
  key_features jsonb,
  created_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE app_recap (
  id uuid PRIMARY KEY,
  user_id uuid NOT NULL DEFAULT auth.uid(),
  org_uuid uuid NOT NULL,
  title text,
  description text,
  folder_id uuid,
  type text NOT NULL DEFAULT 'vexo-live',
  notes text,
  synthesis text,
  summary text,
  status text,
  shared boolean NOT NULL DEFAULT false,
  team_id uuid,
  participants_number integer,
  start timestamptz,
  "end" timestamptz,
  meeting_status text,
  recap_event_id uuid REFERENCES app_recap_events(id) ON DELETE SET NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);

-- Teams of an organisation, their members and their phone settings.
CREATE TABLE teams (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  name text NOT NULL,
  color text,
  description text,
  account_id uuid NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  type text NOT NULL DEFAULT 'team',
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE team_members (
  team_id uuid NOT NULL REFERENCES teams(id) ON DELETE CASCADE,
  account_id uuid NOT NULL,
  role text,
  created_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (team_id, account_id)
);

CREATE TABLE app_phone_team_settings (
  team_id uuid PRIMARY KEY REFERENCES teams(id) ON DELETE CASCADE,
  org_uuid uuid NOT NULL,
  default_agent_id uuid,
  forbidden_expressions jsonb,
  transcript_operator_only boolean,
  phone_number text,
  phone_number_friendly_name text,
  updated_at timestamptz NOT NULL DEFAULT now()
);

-- One row per call, recorded on the desktop or written by the telephony side.
CREATE TABLE app_phone_sessions (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  call_sid text,
  user_id uuid NOT NULL,
  org_uuid uuid NOT NULL,
  team_id uuid,
  agent_id uuid,
  status text NOT NULL CHECK (status IN ('initializing', 'in-progress', 'completed', 'no-answer', 'busy', 'failed', 'canceled')),
  direction text NOT NULL CHECK (direction IN ('inbound', 'outbound')),
  from_number text,
  to_number text,
  started_at timestamptz,
  duration integer,
  transcription jsonb,
  speech_analytics jsonb,
  summary text,
  ai_conversation jsonb,
  forbidden_triggers jsonb,
  current_step_index integer,
  analysis jsonb,
  price numeric,
  price_unit text,
  recording_sid text,
  recording_storage_path text,
  recording_status text,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);

-- Incoming-call and end-of-call signals that the telephony side writes for a user; the
-- interface hears their inserts over the realtime channel.
CREATE TABLE app_phone_call_signals (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  user_id uuid NOT NULL,
  org_uuid uuid,
  event text,
  provider text,
  external_call_id text,
  caller_number text,
  created_at timestamptz NOT NULL DEFAULT now()
);

-- Saved prompts; a phone agent is a row with app "phone" and type "prompt".
CREATE TABLE library (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  title text NOT NULL DEFAULT '',
  description text,
  prompt jsonb,
  app text NOT NULL,
  type text NOT NULL DEFAULT 'prompt',
  user_id uuid NOT NULL DEFAULT auth.uid(),
  org_uuid uuid NOT NULL,
  team_id uuid REFERENCES teams(id) ON DELETE SET NULL,
  shared boolean NOT NULL DEFAULT false,
  editable boolean,
  icon text,
  color text,
  doc_id uuid,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);

-- The documents attached to a phone agent, in their order.
CREATE TABLE library_phone_docs (
  library_id uuid NOT NULL REFERENCES library(id) ON DELETE CASCADE,
  doc_id uuid NOT NULL REFERENCES app_docs2_files(id) ON DELETE CASCADE,
  position integer NOT NULL DEFAULT 0,
  created_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (library_id, doc_id)
);

-- The teams a user belongs to, and those they administer; owner rights, to avoid recursion.
CREATE FUNCTION auth.my_teams() RETURNS SETOF uuid LANGUAGE sql STABLE SECURITY DEFINER AS $$
  SELECT team_id FROM public.team_members WHERE account_id = auth.uid()
$$;

CREATE FUNCTION auth.admin_teams() RETURNS SETOF uuid LANGUAGE sql STABLE SECURITY DEFINER AS $$
  SELECT team_id FROM public.team_members WHERE account_id = auth.uid() AND role IN ('owner', 'admin')
  UNION SELECT t.id FROM public.teams t WHERE auth.owns_account(t.account_id)
$$;

-- Credits per organisation (or per user when the organisation is the user id).
CREATE TABLE credits_information (
  org_uuid uuid PRIMARY KEY,
  info jsonb NOT NULL
);

-- Row-level security: who sees and changes which rows.
DO $$
DECLARE t text;
BEGIN
  FOR t IN SELECT tablename FROM pg_tables WHERE schemaname = 'public' LOOP
    EXECUTE format('ALTER TABLE public.%I ENABLE ROW LEVEL SECURITY', t);
    -- A local development database lets the anon key see everything when asked to (admin config).
    EXECUTE format($p$CREATE POLICY anon_all ON public.%I TO anon USING (current_setting('fake.anon_all', true) = 'on') WITH CHECK (current_setting('fake.anon_all', true) = 'on')$p$, t);
  END LOOP;
END $$;

CREATE POLICY read ON accounts FOR SELECT TO authenticated USING (id IN (SELECT auth.my_accounts()));
-- Team administrators look people up by e-mail to add them to a team.
CREATE POLICY lookup ON accounts FOR SELECT TO authenticated USING (is_personal_account AND EXISTS (SELECT 1 FROM auth.admin_teams()));
CREATE POLICY add ON accounts FOR INSERT TO authenticated WITH CHECK (primary_owner_user_id = auth.uid());
CREATE POLICY change ON accounts FOR UPDATE TO authenticated USING (auth.owns_account(id));
CREATE POLICY remove ON accounts FOR DELETE TO authenticated USING (primary_owner_user_id = auth.uid());

CREATE POLICY read ON accounts_memberships FOR SELECT TO authenticated USING (account_id IN (SELECT auth.my_accounts()));
CREATE POLICY add ON accounts_memberships FOR INSERT TO authenticated WITH CHECK (auth.owns_account(account_id));
CREATE POLICY remove ON accounts_memberships FOR DELETE TO authenticated USING (user_id = auth.uid() OR auth.owns_account(account_id));

DO $$
DECLARE t text;
BEGIN
  FOREACH t IN ARRAY ARRAY['worker_tasks', 'app_calendar_events', 'app_calendar_event_links', 'app_mail_contact',
                           'app_chat', 'accounts_settings', 'accounts_org_settings', 'worker_memory', 'app_docs_collections'] LOOP
    EXECUTE format('CREATE POLICY own ON public.%I TO authenticated USING (user_id = auth.uid()) WITH CHECK (user_id = auth.uid())', t);
  END LOOP;
END $$;

CREATE POLICY own ON workers_settings TO authenticated USING (worker_id = auth.uid() OR manager_id = auth.uid()) WITH CHECK (worker_id = auth.uid() OR manager_id = auth.uid());
CREATE POLICY team ON app_ping_channels TO authenticated USING (org_uuid IN (SELECT auth.my_accounts()));
CREATE POLICY team ON app_ping TO authenticated
  USING (channel_id IN (SELECT id FROM app_ping_channels))
  WITH CHECK (user_id = auth.uid() AND channel_id IN (SELECT id FROM app_ping_channels));
CREATE POLICY team ON app_docs2_files TO authenticated USING (org_uuid IN (SELECT auth.my_accounts()));
CREATE POLICY team ON app_docs2_pages TO authenticated USING (file_id IN (SELECT id FROM app_docs2_files));
CREATE POLICY own ON app_docs_collections_membership TO authenticated USING (collection_id IN (SELECT id FROM app_docs_collections));
CREATE POLICY team ON notifications TO authenticated USING (account_id IN (SELECT auth.my_accounts()));
CREATE POLICY read ON vexo_skills FOR SELECT TO authenticated USING (user_id = auth.uid() OR public);
CREATE POLICY add ON vexo_skills FOR INSERT TO authenticated WITH CHECK (user_id = auth.uid());
CREATE POLICY change ON vexo_skills FOR UPDATE TO authenticated USING (user_id = auth.uid());
CREATE POLICY remove ON vexo_skills FOR DELETE TO authenticated USING (user_id = auth.uid());
CREATE POLICY team ON app_note TO authenticated USING (org_uuid IN (SELECT auth.my_accounts())) WITH CHECK (org_uuid IN (SELECT auth.my_accounts()));
CREATE POLICY team ON app_folder TO authenticated USING (org_uuid IN (SELECT auth.my_accounts())) WITH CHECK (org_uuid IN (SELECT auth.my_accounts()));
CREATE POLICY creator ON app_note AS RESTRICTIVE FOR INSERT TO authenticated WITH CHECK (user_id = auth.uid());
CREATE POLICY creator ON app_folder AS RESTRICTIVE FOR INSERT TO authenticated WITH CHECK (user_id = auth.uid());
CREATE POLICY team ON app_recap TO authenticated USING (org_uuid IN (SELECT auth.my_accounts())) WITH CHECK (org_uuid IN (SELECT auth.my_accounts()));
CREATE POLICY team ON app_recap_events TO authenticated USING (org_uuid IN (SELECT auth.my_accounts()));
CREATE POLICY read ON app_chat_generic_tools FOR SELECT TO authenticated USING (true);
CREATE POLICY read ON credits_information FOR SELECT TO authenticated USING (org_uuid IN (SELECT auth.my_accounts()) OR org_uuid = auth.uid());
CREATE POLICY read ON teams FOR SELECT TO authenticated USING (id IN (SELECT auth.my_teams()) OR account_id IN (SELECT auth.my_accounts()));
CREATE POLICY add ON teams FOR INSERT TO authenticated WITH CHECK (account_id IN (SELECT auth.my_accounts()));
CREATE POLICY change ON teams FOR UPDATE TO authenticated USING (id IN (SELECT auth.admin_teams()));
CREATE POLICY remove ON teams FOR DELETE TO authenticated USING (id IN (SELECT auth.admin_teams()));
CREATE POLICY read ON team_members FOR SELECT TO authenticated USING (account_id = auth.uid() OR team_id IN (SELECT auth.my_teams()));
CREATE POLICY manage ON team_members TO authenticated USING (team_id IN (SELECT auth.admin_teams())) WITH CHECK (team_id IN (SELECT auth.admin_teams()));
CREATE POLICY read ON app_phone_team_settings FOR SELECT TO authenticated USING (team_id IN (SELECT auth.my_teams()) OR team_id IN (SELECT auth.admin_teams()));
CREATE POLICY manage ON app_phone_team_settings TO authenticated USING (team_id IN (SELECT auth.admin_teams())) WITH CHECK (team_id IN (SELECT auth.admin_teams()));
CREATE POLICY own ON app_phone_sessions TO authenticated USING (user_id = auth.uid()) WITH CHECK (user_id = auth.uid());
CREATE POLICY team ON app_phone_sessions FOR SELECT TO authenticated USING (team_id IN (SELECT auth.admin_teams()));
CREATE POLICY own ON app_phone_call_signals FOR SELECT TO authenticated USING (user_id = auth.uid());
CREATE POLICY read ON library FOR SELECT TO authenticated
  USING (org_uuid IN (SELECT auth.my_accounts()) AND (shared OR user_id = auth.uid() OR team_id IN (SELECT auth.my_teams())));
CREATE POLICY add ON library FOR INSERT TO authenticated WITH CHECK (user_id = auth.uid() AND org_uuid IN (SELECT auth.my_accounts()));
CREATE POLICY change ON library FOR UPDATE TO authenticated USING (user_id = auth.uid() OR team_id IN (SELECT auth.admin_teams()));
CREATE POLICY remove ON library FOR DELETE TO authenticated USING (user_id = auth.uid() OR team_id IN (SELECT auth.admin_teams()));

CREATE POLICY agent ON library_phone_docs TO authenticated USING (library_id IN (SELECT id FROM library)) WITH CHECK (library_id IN (SELECT id FROM library));

GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA public TO anon, authenticated;
GRANT USAGE ON ALL SEQUENCES IN SCHEMA public TO anon, authenticated;

-- Remote procedures.

CREATE FUNCTION create_team_account(account_name text) RETURNS accounts
LANGUAGE plpgsql SECURITY DEFINER AS $$
DECLARE a accounts;
BEGIN
  IF auth.uid() IS NULL THEN
    RAISE EXCEPTION 'not authenticated' USING ERRCODE = '42501';
  END IF;
  INSERT INTO accounts (name, slug, is_personal_account, primary_owner_user_id)
  VALUES (account_name,
          trim(both '-' from lower(regexp_replace(account_name, '[^a-zA-Z0-9]+', '-', 'g'))) || '-' || substr(md5(random()::text), 1, 6),
          false, auth.uid())
  RETURNING * INTO a;
  INSERT INTO accounts_memberships (account_id, user_id, account_role) VALUES (a.id, auth.uid(), 'owner');
  RETURN a;
END $$;

CREATE FUNCTION get_credits_information(p_org_uuid uuid, p_user_id uuid) RETURNS jsonb
LANGUAGE sql STABLE AS $$
  SELECT coalesce(
    (SELECT info FROM credits_information WHERE org_uuid = p_org_uuid),
    (SELECT info FROM credits_information WHERE org_uuid = p_user_id),
    '{"balance": 0, "used": 0, "plan": "free"}'::jsonb)
$$;

-- Pages of the selected files whose embedding lies within the threshold, by cosine similarity.
CREATE FUNCTION match_documents_v3(query_embedding float8[], match_threshold float8, match_count integer, selected_file_ids uuid[])
RETURNS TABLE (id uuid, file_id uuid, page_num integer, content text, similarity float8)
LANGUAGE sql STABLE AS $$
  SELECT p.id, p.file_id, p.page_num, p.content, s.sim
  FROM app_docs2_pages p
  CROSS JOIN LATERAL (
    SELECT sum(a * b) / nullif(sqrt(sum(a * a)) * sqrt(sum(b * b)), 0) AS sim
    FROM unnest(p.embedding, query_embedding) AS u(a, b)
  ) s
  WHERE p.file_id = ANY (selected_file_ids) AND p.embedding IS NOT NULL AND s.sim >= match_threshold
  ORDER BY s.sim DESC
  LIMIT match_count
$$;

-- Team membership changes, for the team's owners and admins only; an owner's role stays.
CREATE FUNCTION auth.check_member_change(p_team_id uuid, p_role text) RETURNS void
LANGUAGE plpgsql STABLE SECURITY DEFINER AS $$
BEGIN
  IF p_team_id NOT IN (SELECT auth.admin_teams()) THEN
    RAISE EXCEPTION 'permission denied: only team owners and admins change its members';
  END IF;
  IF p_role NOT IN ('admin', 'member') THEN
    RAISE EXCEPTION 'invalid role %', p_role;
  END IF;
END $$;

CREATE FUNCTION add_team_member(p_team_id uuid, p_user_id uuid, p_role text DEFAULT 'member') RETURNS void
LANGUAGE plpgsql SECURITY DEFINER AS $$
BEGIN
  PERFORM auth.check_member_change(p_team_id, p_role);
  INSERT INTO public.team_members (team_id, account_id, role) VALUES (p_team_id, p_user_id, p_role);
END $$;

CREATE FUNCTION update_team_member_role(p_team_id uuid, p_user_id uuid, p_new_role text) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER AS $$
BEGIN
  PERFORM auth.check_member_change(p_team_id, p_new_role);
  IF EXISTS (SELECT 1 FROM public.team_members WHERE team_id = p_team_id AND account_id = p_user_id AND role = 'owner') THEN
    RAISE EXCEPTION 'permission denied: an owner''s role cannot be changed';
  END IF;
  UPDATE public.team_members SET role = p_new_role WHERE team_id = p_team_id AND account_id = p_user_id;
  IF NOT FOUND THEN
    RAISE EXCEPTION 'not a member of this team';
  END IF;
END $$;

-- The user who creates a team is its owner.
CREATE FUNCTION auth.team_creator_is_owner() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER AS $$
BEGIN
  IF auth.uid() IS NOT NULL THEN
    INSERT INTO public.team_members (team_id, account_id, role) VALUES (NEW.id, auth.uid(), 'owner') ON CONFLICT DO NOTHING;
  END IF;
  RETURN NEW;
END $$;
CREATE TRIGGER creator_is_owner AFTER INSERT ON teams FOR EACH ROW EXECUTE FUNCTION auth.team_creator_is_owner();

-- The database stamps updated_at on every update of these tables; the backend never sends it.
CREATE FUNCTION public.stamp_updated_at() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  NEW.updated_at := clock_timestamp();
  RETURN NEW;
END $$;
DO $$
DECLARE t text;
BEGIN
  FOREACH t IN ARRAY ARRAY['worker_memory', 'app_mail_contact', 'app_note', 'app_folder'] LOOP
    EXECUTE format('CREATE TRIGGER stamp_updated_at BEFORE UPDATE ON public.%I FOR EACH ROW EXECUTE FUNCTION public.stamp_updated_at()', t);
  END LOOP;
END $$;

GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA public, auth TO anon, authenticated;

-- Realtime: each change of a published table is logged here by a trigger, in commit order; the
-- realtime service reads and empties the log after every write and tells the subscribers.
CREATE SCHEMA realtime;
CREATE TABLE realtime.changes (
  seq bigserial PRIMARY KEY,
  schema_name text NOT NULL,
  table_name text NOT NULL,
  type text NOT NULL,
  record jsonb,
  columns jsonb NOT NULL,
  commit_timestamp timestamptz NOT NULL DEFAULT now()
);
CREATE FUNCTION realtime.capture() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER AS $$
BEGIN
  INSERT INTO realtime.changes (schema_name, table_name, type, record, columns)
  SELECT TG_TABLE_SCHEMA, TG_TABLE_NAME, TG_OP, to_jsonb(NEW),
         jsonb_agg(jsonb_build_object('name', a.attname, 'type', t.typname) ORDER BY a.attnum)
  FROM pg_attribute a JOIN pg_type t ON t.oid = a.atttypid
  WHERE a.attrelid = TG_RELID AND a.attnum > 0 AND NOT a.attisdropped;
  RETURN NULL;
END $$;
-- The published tables (inserts only).
CREATE TRIGGER realtime AFTER INSERT ON app_phone_call_signals FOR EACH ROW EXECUTE FUNCTION realtime.capture();
