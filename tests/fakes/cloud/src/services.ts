// The services beyond authentication and accounts, in the order they are asked to answer.
import { AgentService } from "./agent.ts";
import { DictationService } from "./dictation.ts";
import { DocsService } from "./docs.ts";
import { EdgeService } from "./edge.ts";
import { ElevenLabsService } from "./elevenlabs.ts";
import { GatewayService } from "./gateway.ts";
import type { Service } from "./http.ts";
import { ImagesService } from "./images.ts";
import { IntegrationsService } from "./integrations.ts";
import { RealtimeService } from "./realtime.ts";
import { RecapService } from "./recap.ts";
import { ReleasesService } from "./releases.ts";
import { RestService } from "./rest.ts";
import type { Cloud } from "./server.ts";
import { SpeechService } from "./speech.ts";
import { TranscriptionsService } from "./transcriptions.ts";
import { TunnelService } from "./tunnel.ts";
import { WorkersService } from "./workers.ts";

export function services(cloud: Cloud): Service[] {
  const rest = new RestService(cloud.auth);
  const elevenlabs = new ElevenLabsService();
  const transcriptions = new TranscriptionsService();
  const edge = new EdgeService(cloud.auth, {
    elevenlabs: (ctx, path) => elevenlabs.relayed(ctx, path),
    openai: (ctx, path) => transcriptions.relayed(ctx, path),
  });
  return [new DocsService(cloud.auth, rest), new GatewayService(cloud.auth, cloud.holds, transcriptions), edge, elevenlabs, transcriptions, new SpeechService(), new DictationService(), new TunnelService(cloud.auth), new RecapService(cloud.auth), new ReleasesService(), new ImagesService(() => cloud.baseUrl), new AgentService(cloud.auth, cloud.holds), new WorkersService(cloud.auth, cloud.account), new IntegrationsService(cloud.account, rest), new RealtimeService(cloud.auth, rest), rest];
}
